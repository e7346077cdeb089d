// The USB transport over the fake bus.

#include "velloc_rpc/host_client/raw_usb/raw_usb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "testkit/files.h"
#include "trace/testing.h"
#include "velloc_rpc/host_client/raw_usb/fake_usb.h"
#include "velloc_rpc/host_client/raw_usb/sysfs.h"
#include "velloc_rpc/host_client/testing.h"

namespace {

using namespace velloc_rpc;
using namespace velloc_rpc::host_client;
using namespace velloc_rpc::host_client::raw_usb;
using namespace std::chrono_literals;
using fake::FakeBus;
using fake::FakeDevice;
using fake::FakeQueue;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

Completion ok(Bytes data = {}) { return Completion{std::move(data), {}}; }
Completion err(UsbTransferError k) { return Completion{{}, std::unexpected(k)}; }

// The transport's events as "LEVEL message" lines.
class Usb : public ::testing::Test {
 protected:
  std::vector<std::string> lines() { return capture_.lines(); }
  velloc_rpc::host_client::testing::LogCapture capture_{"velloc_rpc::host_client::raw_usb"};
};

// A receiving side over a fresh fake queue, and the test's view of that queue.
struct Rx {
  // Declared before `rx` because members are initialised in declaration order and the initialiser
  // of `rx` passes `q` on to its queue.
  std::shared_ptr<FakeQueue::Shared> q = std::make_shared<FakeQueue::Shared>();
  UsbWireRx rx{std::make_unique<FakeQueue>(nullptr, q)};
};

// Sends one frame per row and counts the OUT transfers: a frame that fills its last packet needs
// an empty one after it, while a frame with a short last packet ends by itself.
TEST(UsbWireTx, ZeroLengthPacketRules) {
  struct Case {
    std::optional<std::size_t> packet;
    std::size_t len;
    bool zlp;
  };
  // 128 bytes are exactly two packets of 64, so an empty packet follows; 65 bytes leave a last
  // packet of 1 byte, which already marks the end. Without a known packet size even 10 bytes get
  // the empty packet, since nothing shows that the last one is short.
  const Case cases[] = {{64, 64, true},  {64, 128, true}, {64, 63, false},
                        {64, 65, false}, {{}, 10, true},  {{}, 64, true}};
  for (const Case& c : cases) {
    auto q = std::make_shared<FakeQueue::Shared>();
    UsbWireTx tx(std::make_unique<FakeQueue>(nullptr, q), c.packet);
    auto sent = rt::block_on(tx.send(Bytes(c.len, 0xAB)));
    EXPECT_TRUE(sent);
    ASSERT_EQ(q->out_submitted.size(), c.zlp ? 2u : 1u) << c.len;
    EXPECT_EQ(q->out_submitted[0].size(), c.len);
    if (c.zlp) {
      EXPECT_TRUE(q->out_submitted[1].empty());
    }
  }
}

TEST_F(Usb, SendFailureReportsTheKind) {
  auto q = std::make_shared<FakeQueue::Shared>();
  q->out_fails = UsbTransferError::Disconnected;
  UsbWireTx tx(std::make_unique<FakeQueue>(nullptr, q), 64);
  auto sent = rt::block_on(tx.send(Bytes(3)));
  ASSERT_FALSE(sent);
  // The caller gets the kind of the failed transfer, and the transport logs it as well.
  EXPECT_EQ(debug_string(sent.error()), "Transfer(Disconnected)");
  EXPECT_EQ(lines(), (Lines{"ERROR Output Queue Error: Disconnected"}));
}

TEST(UsbOpen, PacketSizeAcrossAlternateSettings) {
  // Detects the size for a device with one configuration of value 1, whose interface 0 has one
  // alternate setting per entry of `sizes`. With no sizes, endpoint 0x01 is described nowhere; an
  // `active` other than 1 selects a configuration without a descriptor.
  auto size_of = [](std::vector<std::uint16_t> sizes, std::uint8_t active = 1) {
    FakeBus bus;
    FakeDevice d;
    d.active_config = active;
    ConfigDescriptor c{1, {}};
    std::uint8_t alt = 0;
    for (std::uint16_t s : sizes) {
      c.interfaces.push_back({0, alt++, 0xFF, 0xCA, 0x7D, {{0x81, 512}, {0x01, s}}});
    }
    // Its 8 bytes are smaller than every non-zero size tried below, so counting it by mistake
    // would show up as 8.
    c.interfaces.push_back({1, 0, 0x02, 0, 0, {{0x02, 8}}});  // another endpoint never counts
    d.configs.push_back(c);
    bus.devices.push_back(d);
    auto dev = bus.open(d.info);
    return detect_max_packet_size(**dev);
  };
  EXPECT_EQ(size_of({512, 64}), 64u);
  EXPECT_EQ(size_of({512}), 512u);
  // 0x0840 & 0x07FF is 0x40, which is 64; the whole value would read as 2112.
  EXPECT_EQ(size_of({0x0840}), 64u);  // bits 11 and above never count
  EXPECT_EQ(size_of({0x1000 | 32, 512}), 32u);
  EXPECT_EQ(size_of({0, 64}), 64u);  // a described 0 says nothing
  EXPECT_EQ(size_of({0}), std::nullopt);
  EXPECT_EQ(size_of({}), std::nullopt);
  EXPECT_EQ(size_of({64}, 2), std::nullopt);  // no descriptor for the active configuration
}

TEST_F(Usb, FramesAsTheyArrive) {
  Rx r;
  r.q->script = {ok(Bytes(1024, 7)), ok()};
  auto first = rt::block_on(r.rx.receive());
  EXPECT_EQ(first->size(), 1024u);
  auto empty = rt::block_on(r.rx.receive());
  EXPECT_TRUE(empty && empty->empty());
  // Four transfers of 1024 bytes stay queued.
  EXPECT_EQ(r.q->in_submitted, (std::vector<std::size_t>(5, 1024)));
  EXPECT_EQ(r.q->slots.pending(), 3u);
  EXPECT_EQ(lines(), Lines{});
}

// Eleven is CONSECUTIVE_ERROR_LIMIT: errors 1 to 10 stay below it and each leads to a recovery,
// while the eleventh reaches it and ends the receive before the halt is cleared once more, hence
// ten clearings.
TEST_F(Usb, TenStallsAreRecoveredTheEleventhIsFinal) {
  Rx r;
  for (int i = 0; i < 11; ++i) r.q->script.push_back(err(UsbTransferError::Stall));
  EXPECT_FALSE(rt::block_on(r.rx.receive()));
  EXPECT_EQ(r.q->clear_halts, 10u);
  Lines l = lines();
  // One recovery logs three drained transfers: of the four queued, one has come back with the
  // stall and the other three are cancelled.
  Lines round{"WARN Attempting stall recovery!",
              "INFO Cancelled all in-flight requests",
              "INFO Drain state: Err(Cancelled)",
              "INFO Drain state: Err(Cancelled)",
              "INFO Drain state: Err(Cancelled)",
              "INFO Potential recovery, resuming UsbWireRx::recv_inner"};
  Lines expect;
  for (int i = 1; i <= 10; ++i) {
    expect.push_back("ERROR In Worker error: Stall, consecutive: " + std::to_string(i));
    expect.insert(expect.end(), round.begin(), round.end());
  }
  expect.push_back("ERROR In Worker error: Stall, consecutive: 11");
  expect.push_back("ERROR Giving up after 11 errors in a row, final error: Stall");
  expect.push_back("ERROR Fatal Error, exiting");
  EXPECT_EQ(l, expect);
}

// Each error here is followed by a good frame, so the second error is counted as 1 again rather
// than 2; without the reset, errors spread over a long run would add up to the limit.
TEST_F(Usb, AGoodFrameResetsTheCount) {
  Rx r;
  r.q->script = {err(UsbTransferError::Unknown), ok({1}), err(UsbTransferError::Stall), ok({2})};
  EXPECT_EQ(*rt::block_on(r.rx.receive()), Bytes{1});
  EXPECT_EQ(*rt::block_on(r.rx.receive()), Bytes{2});
  Lines l = lines();
  std::erase_if(l, [](const std::string& s) { return s.starts_with("INFO Drain"); });
  EXPECT_EQ(l, (Lines{"ERROR In Worker error: Unknown, consecutive: 1",
                      "WARN Attempting stall recovery!", "INFO Cancelled all in-flight requests",
                      "INFO Potential recovery, resuming UsbWireRx::recv_inner",
                      "INFO Clearing consecutive error counter after good header decode",
                      "ERROR In Worker error: Stall, consecutive: 1",
                      "WARN Attempting stall recovery!", "INFO Cancelled all in-flight requests",
                      "INFO Potential recovery, resuming UsbWireRx::recv_inner",
                      "INFO Clearing consecutive error counter after good header decode"}));
}

TEST_F(Usb, FramesFinishedDuringTheDrainAreKept) {
  Rx r;
  r.q->script = {err(UsbTransferError::Stall), ok({9})};
  // Of the three transfers left behind the stalled one, two finish with data before the cancel
  // takes effect and one is cancelled, which gives the two Ok lines and the one Cancelled line
  // below. The two frames must come out ahead of {9}, which is received after the recovery.
  r.q->finish_before_cancel = {ok({1}), ok({2})};
  EXPECT_EQ(*rt::block_on(r.rx.receive()), Bytes{1});
  EXPECT_EQ(*rt::block_on(r.rx.receive()), Bytes{2});
  EXPECT_EQ(*rt::block_on(r.rx.receive()), Bytes{9});
  Lines l = lines();
  EXPECT_EQ(std::count(l.begin(), l.end(), "INFO Drain state: Ok(())"), 2);
  EXPECT_EQ(std::count(l.begin(), l.end(), "INFO Drain state: Err(Cancelled)"), 1);
}

TEST_F(Usb, OtherErrorsAreFinalAtOnce) {
  for (UsbTransferError k :
       {UsbTransferError::Disconnected, UsbTransferError::Fault, UsbTransferError::Cancelled}) {
    Rx r;
    r.q->script = {err(k)};
    EXPECT_FALSE(rt::block_on(r.rx.receive()));
    const std::string name(debug_name(k));
    // The capture lives through all three rounds, so matching just three lines each time relies on
    // lines() handing over only the events since the previous call.
    EXPECT_EQ(lines(), (Lines{"ERROR In Worker error: " + name + ", consecutive: 1",
                              "ERROR Giving up after 1 errors in a row, final error: " + name,
                              "ERROR Fatal Error, exiting"}));
    EXPECT_EQ(r.q->clear_halts, 0u);
  }
}

TEST_F(Usb, AHaltThatCannotBeClearedIsFinal) {
  Rx r;
  r.q->script = {err(UsbTransferError::Stall)};
  r.q->clear_halt_fails = IoError{"Pipe error"};
  EXPECT_FALSE(rt::block_on(r.rx.receive()));
  Lines l = lines();
  // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
  // value.
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2], "ERROR Failed to clear stall: IoError(\"Pipe error\"), Fatal.");
  EXPECT_EQ(l.back(), "ERROR Fatal Error, exiting");
}

// A device on the fake bus: interface 2 is the vendor-specific one of a composite device.
FakeDevice composite(std::uint8_t bus, std::uint8_t addr) {
  // Interface 1 shares the class 0xFF but not the subclass and protocol, so a match on the class
  // alone would pick the wrong interface. The wanted one stands last, which lets a test take it
  // away with pop_back().
  FakeDevice d;
  d.info.busnum = bus;
  d.info.devnum = addr;
  d.info.interfaces = {{0, 0x02, 0x02, 0x01, {}},
                       {1, 0xFF, 0x00, 0x00, {}},
                       {2, 0xFF, 0xCA, 0x7D, std::string("Tarnwick")}};
  d.configs = {{1,
                {{0, 0, 0x02, 0x02, 0x01, {{0x83, 8}}},
                 {1, 0, 0xFF, 0, 0, {}},
                 {2, 0, 0xFF, 0xCA, 0x7D, {{0x01, 64}, {0x81, 64}}}}}};
  return d;
}

// Each step lets opening get one stage further than the one before: listing, choosing a device,
// finding the interface, opening, claiming. The bus gets copies of the devices, yet the counters
// can be read from the originals because the copies share `state`.
TEST_F(Usb, OpeningErrors) {
  auto any = [](const UsbDeviceInfo&) { return true; };
  FakeBus bus;
  bus.list_fails = IoError{"No such file or directory"};
  EXPECT_EQ(open_client(bus, any).error(),
            "Error listing devices: IoError(\"No such file or directory\")");
  bus.list_fails.reset();
  EXPECT_EQ(open_client(bus, any).error(), "Failed to find matching usb device!");

  FakeDevice plain = composite(1, 2);
  plain.info.interfaces.pop_back();
  bus.devices = {plain};
  EXPECT_EQ(open_client(bus, any).error(), "Failed to find matching interface!!");
  EXPECT_EQ(plain.state->opens, 0);  // decided before opening

  FakeDevice locked = composite(1, 3);
  locked.open_fails = IoError{"Access denied (insufficient permissions)"};
  bus.devices = {locked};
  EXPECT_EQ(open_client(bus, any).error(),
            "Failed opening device: IoError(\"Access denied (insufficient permissions)\")");

  FakeDevice busy = composite(1, 4);
  busy.claim_fails = IoError{"Resource busy"};
  bus.devices = {busy};
  EXPECT_EQ(open_client(bus, any).error(), "Failed claiming interface: IoError(\"Resource busy\")");
  EXPECT_EQ(busy.state->opens, 1);
  EXPECT_EQ(busy.state->closes, 1);  // closed again
  EXPECT_EQ(lines(), Lines{});
}

// The device closes once the workers have let go of it, which may be after the caller has moved
// on, so this polls for at least two seconds (2000 sleeps of 1 ms) before giving up. The lock is
// released before each sleep so that the closing side can take it.
bool closed_soon(FakeDevice::State& s) {
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(s.mutex);
      if (s.closes == 1) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Completes the next IN transfer with `bytes` once the receive worker has queued one.
rt::awaitable<void> device_sends(FakeQueue::Shared& in, Bytes bytes) {
  while (!in.complete_oldest(ok(bytes))) co_await rt::sleep(1ms);
}

TEST_F(Usb, ClientOverTheFakeBusUntilUnplugged) {
  FakeBus bus;
  bus.devices = {composite(1, 5), composite(1, 6), composite(2, 6)};
  FakeDevice& dev = bus.devices[1];
  // The predicate sees the devices in listing order and the first accepted is opened.
  std::vector<int> seen;
  auto client = open_client(bus, [&](const UsbDeviceInfo& d) {
    // Packs bus and address into one number: bus 1, address 5 gives 105. The third device, which
    // would give 206, also has address 6 but must not be asked about, since the second was already
    // accepted.
    seen.push_back(d.busnum * 100 + d.devnum);
    return d.devnum == 6;
  });
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(seen, (std::vector<int>{105, 106}));
  EXPECT_EQ(dev.state->claimed, (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(client->seq_kind(), header::SeqNumKind::Seq4);
  auto out = dev.queue(BULK_OUT);
  auto in = dev.queue(BULK_IN);
  ASSERT_TRUE(out && in);

  rt::block_on(
      [](HostClient& c, FakeQueue::Shared& out, FakeQueue::Shared& in) -> rt::awaitable<void> {
        // A ping goes out as one transfer (13 + 1 bytes: no zero-length packet), its reply comes
        // in.
        auto ping = rt::spawn(c.send_resp<standard_icd::PingEndpoint>(42));
        auto sent = [&] {
          std::lock_guard lock(out.mutex);
          return !out.out_submitted.empty();
        };
        while (!sent()) co_await rt::sleep(1ms);
        Bytes request;
        {
          // The frame is copied out under the lock and the lock dropped at the closing brace, so
          // it is not held while the coroutine is suspended below.
          std::lock_guard lock(out.mutex);
          request = out.out_submitted.at(0);
        }
        auto h = header::VarHeader::take_from_slice(request);
        EXPECT_TRUE(h);
        // The reply carries the sequence number taken from the request and the endpoint's response
        // key, so that it answers this very call; its body is the single byte 42.
        RpcFrame reply{{standard_icd::PingEndpoint::RESP_KEY, h->first.seq_no}, {42}};
        co_await device_sends(in, reply.to_bytes());
        auto pong = co_await ping.join();
        EXPECT_EQ(pong.value_or(0), 42u);

        // Unplugged while a request waits.
        auto waiting = rt::spawn(c.send_resp<standard_icd::PingEndpoint>(1));
        while (in.in_count() < 5) co_await rt::sleep(1ms);
        // The loop above waits for a fifth IN transfer: four were queued at the start, and one
        // more follows when the reply has been taken.
        in.fail_all(UsbTransferError::Disconnected);
        EXPECT_EQ((co_await waiting.join()).error(), RequestError::connection_closed());
        co_await c.wait_closed();
      }(*client, *out, *in));

  Lines l = lines();
  // The 64 is the size of endpoint 0x01; the 8 of endpoint 0x83 does not count. The queued
  // transfers fail together, but the first failure is final, so just one receive error is logged.
  EXPECT_EQ(l, (Lines{"DEBUG Detected max packet size max_packet_size=U64:64",
                      "ERROR In Worker error: Disconnected, consecutive: 1",
                      "ERROR Giving up after 1 errors in a row, final error: Disconnected",
                      "ERROR Fatal Error, exiting"}));
  // The workers have let go of both queues: the device is released and closed.
  EXPECT_TRUE(closed_soon(*dev.state));
}

TEST_F(Usb, DroppingTheClientReleasesTheDevice) {
  FakeBus bus;
  bus.devices = {composite(1, 5)};
  bus.devices[0].configs.clear();  // no packet size
  {
    auto client = open_client(bus, [](const UsbDeviceInfo&) { return true; });
    ASSERT_TRUE(client);
    rt::block_on([](FakeQueue::Shared& in) -> rt::awaitable<void> {
      while (in.in_count() < 4) co_await rt::sleep(1ms);  // the receive worker is waiting
    }(*bus.devices[0].queue(BULK_IN)));
  }
  // The end of the scope above destroys the client while its receive worker waits, so that wait
  // has to be given up before the device can close.
  EXPECT_TRUE(closed_soon(*bus.devices[0].state));
  EXPECT_EQ(lines(), (Lines{"WARN Unable to detect Max Packet Size!"}));
}

TEST(Sysfs, ListsDevicesWithTheirInterfaces) {
  namespace fs = std::filesystem;
  const testkit::TempDir temp("tarnwick_sysfs");
  const fs::path& root = temp.path();
  // Each value ends in a line break, which the reader has to strip: `speed` must come back as
  // "480".
  auto write = [&](const std::string& dir, const std::string& name, const std::string& value) {
    testkit::write_file(root / dir / name, value + "\n");
  };
  // bDeviceSubClass, bDeviceProtocol and the name texts are not written here; a folder still
  // counts as a device without them.
  auto device = [&](const std::string& dir, int bus, int dev) {
    write(dir, "busnum", std::to_string(bus));
    write(dir, "devnum", std::to_string(dev));
    write(dir, "idVendor", "1209");
    write(dir, "idProduct", "00ff");
    write(dir, "bcdDevice", "0102");
    write(dir, "bDeviceClass", "ef");
    write(dir, "speed", "480");
  };
  device("3-1", 3, 7);
  write("3-1", "manufacturer", "Maker");
  write("3-1", "serial", "ABC123");
  // Interface 1 is written before interface 0, and interface 0 gets no `interface` file, so the
  // checks cover both the ordering by number and the missing name.
  for (auto [dir, num, cls, str] :
       {std::tuple{"3-1:1.1", "01", "ff", "Tarnwick"}, std::tuple{"3-1:1.0", "00", "02", ""}}) {
    write(dir, "bInterfaceNumber", num);
    write(dir, "bInterfaceClass", cls);
    write(dir, "bInterfaceSubClass", "ca");
    write(dir, "bInterfaceProtocol", "7d");
    if (*str) write(dir, "interface", str);
  }
  device("usb1", 1, 1);
  write("broken", "busnum", "x");  // not a device: skipped

  auto list = list_sysfs_devices(root);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Bus 1 comes before bus 3, although by folder name "3-1" would sort before "usb1".
  EXPECT_EQ((*list)[0].busnum, 1);
  const UsbDeviceInfo& d = (*list)[1];
  EXPECT_EQ(d.devnum, 7);
  EXPECT_EQ(d.vendor_id, 0x1209);
  EXPECT_EQ(d.device_version, 0x0102);
  EXPECT_EQ(d.class_code, 0xEF);
  EXPECT_EQ(d.speed, "480");
  EXPECT_EQ(d.manufacturer, "Maker");
  EXPECT_EQ(d.product, std::nullopt);
  EXPECT_EQ(d.serial_number, "ABC123");
  ASSERT_EQ(d.interfaces.size(), 2u);
  EXPECT_EQ(d.interfaces[0].number, 0);
  EXPECT_EQ(d.interfaces[0].name, std::nullopt);
  EXPECT_EQ(d.interfaces[1].class_code, 0xFF);
  EXPECT_EQ(d.interfaces[1].subclass, 0xCA);
  EXPECT_EQ(d.interfaces[1].name, "Tarnwick");
  EXPECT_FALSE(list_sysfs_devices(root / "missing"));
}

}  // namespace
