// The USB watcher over the fake bus: which devices are candidates, the ping check, what one scan
// does with each candidate, and the watcher's loop in virtual time.

#include "tarnwick/connections/usb.h"

#include <gtest/gtest.h>

#include <thread>

#include "rt/task.h"
#include "tarnwick/concierge/finder_testing.h"
#include "velloc/ser.h"
#include "velloc_rpc/host_client/raw_usb/fake_usb.h"
#include "velloc_rpc/host_client/raw_usb/raw_usb.h"
#include "velloc_rpc/host_client/testing.h"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::connections::usb;
using tarnwick::DeviceInfo;
using tarnwick::concierge::testing::EventCapture;
using tarnwick::concierge::testing::TestRegistry;
using velloc_rpc::header::VarHeader;
using velloc_rpc::host_client::RpcFrame;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
namespace raw_usb = velloc_rpc::host_client::raw_usb;
namespace standard_icd = velloc_rpc::standard_icd;
using raw_usb::InterfaceInfo;
using raw_usb::fake::FakeBus;
using raw_usb::fake::FakeDevice;
using raw_usb::fake::FakeQueue;

// Long enough for any loaded machine; the checks that must fail in tests fail by their answer.
constexpr std::chrono::milliseconds GENEROUS = 20s;

// Each refused single interface differs from an accepted one in exactly one field, so a failing
// case names the condition that broke.
TEST(CoarseDeviceFilter, Candidates) {
  const InterfaceInfo vendor{0, 0xFF, 0xCA, 0x7D, std::nullopt};
  // Keeps the accepted codes and changes only the string, so the string alone decides these cases.
  auto named = [&](std::string name) {
    InterfaceInfo i = vendor;
    i.name = std::move(name);
    return i;
  };
  const InterfaceInfo other_protocol{0, 0xFF, 0xCA, 0x7E, std::nullopt};
  const InterfaceInfo other_subclass{0, 0xFF, 0xCB, 0x7D, std::nullopt};
  const InterfaceInfo other_class{0, 0xFE, 0xCA, 0x7D, std::nullopt};
  // Carries the accepted string under other codes. Next to an interface with the right codes but
  // the name "x", it shows that codes and string must match on the same interface, not merely
  // somewhere on the device.
  const InterfaceInfo cdc{1, 0x02, 0x02, 0x01, std::string("Tarnwick")};
  struct Case {
    std::string name;
    std::vector<InterfaceInfo> interfaces;
    bool candidate;
  };
  const Case cases[] = {
      {"no interface string", {vendor}, true},
      {"the accepted string", {named("Tarnwick")}, true},
      {"other letter case", {named("tarnwick")}, false},
      {"trailing space", {named("Tarnwick ")}, false},
      {"shorter", {named("Tarnwic")}, false},
      {"empty string", {named("")}, false},
      {"protocol 0x7E", {other_protocol}, false},
      {"subclass 0xCB", {other_subclass}, false},
      {"class 0xFE", {other_class}, false},
      {"one of several interfaces", {cdc, other_protocol, named("Tarnwick")}, true},
      {"none of several interfaces", {cdc, other_protocol, named("x")}, false},
      {"no interfaces", {}, false},
  };
  for (const Case& c : cases) {
    UsbDeviceInfo device;
    // Set to the accepted values on purpose: a filter that read them would let the refused cases
    // through.
    device.class_code = 0xFF;  // the device's own codes play no part
    device.subclass = 0xCA;
    device.protocol = 0x7D;
    device.interfaces = c.interfaces;
    EXPECT_EQ(coarse_device_filter(device), c.candidate) << c.name;
  }
}

// The check over an in-memory link whose device answers as each case says.
TEST(ClientCheck, OnlyFortyTwoInTimePasses) {
  using velloc_rpc::header::VarKeyKind;
  using Link = velloc_rpc::host_client::testing::Link;
  using Answer = std::function<rt::awaitable<void>(Link&, const RpcFrame&)>;
  // An empty `answer` marks the case in which the reply is sent only after the check has ended.
  struct Case {
    std::string name;
    Answer answer;
    std::chrono::milliseconds limit;
    bool passes;
  };
  // The returned closure is a coroutine lambda that reads `v` from its own capture, so the closure
  // must outlive the call. It does, because it is stored in `cases`.
  auto pong = [](std::uint32_t v) -> Answer {
    return [v](Link& l, const RpcFrame& r) -> rt::awaitable<void> {
      co_await l.device.reply(r, standard_icd::PingEndpoint::RESP_KEY, VarKeyKind::Key8, v);
    };
  };
  const Case cases[] = {
      {"42", pong(42), GENEROUS, true},
      {"43", pong(43), GENEROUS, false},
      {"an error reply",
       [](Link& l, const RpcFrame& r) -> rt::awaitable<void> {
         // Answers the same request with an error in place of a ping response, so the check fails
         // on the reply and not on its limit.
         co_await l.device.error(r, VarKeyKind::Key8, standard_icd::UnknownKey{});
       },
       GENEROUS, false},
      {"a body that is no u32",
       [](Link& l, const RpcFrame& r) -> rt::awaitable<void> {
         // The key is the right one and only the body is wrong: a single std::uint8_t where the
         // ping's answer is a std::uint32_t.
         co_await l.device.reply(r, standard_icd::PingEndpoint::RESP_KEY, VarKeyKind::Key8,
                                 std::uint8_t{0xFF});
       },
       GENEROUS, false},
      {"the link closing",
       [](Link& l, const RpcFrame&) -> rt::awaitable<void> {
         // Drops the device's sending end while the ping is still unanswered, so the check has to
         // notice that the connection ended.
         l.device.tx.reset();
         co_return;
       },
       GENEROUS, false},
      // Answers only after the check has given up.
      {"too late", nullptr, 20ms, false},
  };
  for (const Case& c : cases) {
    Link link = velloc_rpc::host_client::testing::make_link();
    const bool passed = rt::block_on([](Link& link, const Case& c) -> rt::awaitable<bool> {
      // The check runs as a task of its own so that this coroutine can play the device: take the
      // ping, answer it, then join.
      auto check = rt::spawn(client_check(link.client, c.limit));
      std::optional<RpcFrame> request = co_await link.device.next();
      EXPECT_TRUE(request) << c.name;
      // Without an answer the join below can only finish through the 20 ms limit.
      if (c.answer) co_await c.answer(link, *request);
      auto checked = co_await check.join();
      // Even the right number changes nothing once the check has returned; `checked` was settled
      // before this reply goes out.
      if (!c.answer)
        co_await link.device.reply(*request, standard_icd::PingEndpoint::RESP_KEY,
                                   velloc_rpc::header::VarKeyKind::Key8, std::uint32_t{42});
      co_return checked.has_value();
    }(link, c));
    EXPECT_EQ(passed, c.passes) << c.name;
    // A client that failed is closed, so its interface is released at once.
    EXPECT_EQ(link.client.is_closed(), !c.passes) << c.name;
    // Ends the connection of the case that passed; for the others the check has closed it already.
    link.client.close();
  }
}

// A device with the vendor interface and its two bulk endpoints, and the given serial string.
FakeDevice vendor_device(std::uint8_t address, std::optional<std::string> serial) {
  // All devices sit on bus 1, so within a test the address alone tells them apart when a candidate
  // is opened.
  FakeDevice d;
  d.info.busnum = 1;
  d.info.devnum = address;
  d.info.serial_number = std::move(serial);
  d.info.manufacturer = "Maker";
  d.info.product = "Board";
  // The listing's view, which the filter reads; `configs` below describes the same interface
  // together with its endpoints.
  d.info.interfaces = {{0, 0xFF, 0xCA, 0x7D, std::nullopt}};
  // The top bit of a USB endpoint address gives the direction: 0x01 is an OUT endpoint and 0x81 an
  // IN endpoint.
  d.configs = {{1, {{0, 0, 0xFF, 0xCA, 0x7D, {{0x01, 64}, {0x81, 64}}}}}};
  return d;
}

// Names the same three fields as device_info(), so the result finds the registry record that a
// scan made for this device.
DeviceInfo info_of(const FakeDevice& d) {
  return DeviceInfo{d.info.serial_number, d.info.manufacturer, d.info.product};
}

// What the device does with the ping: Pong sends 42, Other sends 43, Error sends a standard error,
// and Silent reads the ping and sends nothing.
enum class Answer { Pong, Other, Error, Silent };

// Waits for the ping on the device's OUT queue (a queue other than `before`: a new connection)
// and answers it.
rt::awaitable<void> answer_ping(const FakeDevice& device, Answer answer,
                                std::shared_ptr<FakeQueue::Shared> before = nullptr) {
  std::shared_ptr<FakeQueue::Shared> out;
  Bytes request;
  // Polls because the queue is null until the scan has opened the device, and stays empty until
  // the ping is submitted. The lock ends with the inner block, so it is never held across the
  // sleep.
  for (;;) {
    out = device.queue(raw_usb::BULK_OUT);
    // A device opened a second time may still show its earlier queue, whose front is the old ping;
    // `before` keeps that one from being answered.
    if (out && out != before) {
      std::lock_guard lock(out->mutex);
      if (!out->out_submitted.empty()) {
        // Copied, since the request is parsed after the lock has been released.
        request = out->out_submitted.front();
        break;
      }
    }
    co_await rt::sleep(1ms);
  }
  // Returns only once the ping has been seen, so the caller knows that the scan got as far as the
  // check.
  if (answer == Answer::Silent) co_return;
  auto header = VarHeader::take_from_slice(request);
  EXPECT_TRUE(header);
  // The reply has to carry the ping's own sequence number, or the client could not match it to the
  // waiting request.
  const auto seq = header->first.seq_no;
  const RpcFrame reply = answer == Answer::Error
                             ? RpcFrame{{standard_icd::ERROR_KEY, seq},
                                        *velloc::ser::serialize_with_flavor(
                                            standard_icd::WireError{standard_icd::UnknownKey{}})}
                             : RpcFrame{{standard_icd::PingEndpoint::RESP_KEY, seq},
                                        *velloc::ser::serialize_with_flavor(
                                            std::uint32_t{answer == Answer::Pong ? 42u : 43u})};
  // The reply is offered again every millisecond until complete_oldest() accepts it.
  std::shared_ptr<FakeQueue::Shared> in = device.queue(raw_usb::BULK_IN);
  while (!in->complete_oldest(raw_usb::Completion{reply.to_bytes(), {}})) co_await rt::sleep(1ms);
}

// True once the device has been closed as often as opened (its client released it).
bool released_soon(const FakeDevice& d) {
  // Gives the release at least 5 s (5000 rounds of 1 ms) before it counts as missing.
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard lock(d.state->mutex);
      // Without the first condition a device that was never opened would count as released, as 0
      // equals 0.
      if (d.state->opens > 0 && d.state->closes == d.state->opens) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Six devices, each on its own path through the scan: A passes, B is no candidate, C answers 43, D
// answers with an error, E cannot be opened, and the last passes without a serial number or
// manufacturer.
TEST(FindNewDevices, HandsOverTheDevicesThatPassInListingOrder) {
  TestRegistry registry;
  FakeBus bus;
  FakeDevice plain = vendor_device(3, "B");
  // Changes only what the listing shows, which is enough for the filter to drop the device before
  // it is registered.
  plain.info.interfaces = {{0, 0x02, 0x02, 0x01, std::nullopt}};
  FakeDevice locked = vendor_device(6, "E");
  locked.open_fails = raw_usb::IoError{"Access denied (insufficient permissions)"};
  FakeDevice unnamed = vendor_device(7, std::nullopt);
  unnamed.info.manufacturer.reset();
  bus.devices = {vendor_device(2, "A"), plain,  vendor_device(4, "C"),
                 vendor_device(5, "D"), locked, unnamed};
  // The bus holds copies of the devices built above, so the checks go through it by index.
  const std::vector<FakeDevice>& d = bus.devices;
  EventCapture capture({"tarnwick::connections::usb"});

  std::vector<NewDevice> found = rt::block_on(
      [](TestRegistry& registry, FakeBus& bus) -> rt::awaitable<std::vector<NewDevice>> {
        // The scan handles one candidate at a time in listing order, so the answers follow that
        // order too. Indexes 1 and 4 get none: one is filtered out and the other fails to open, so
        // neither is sent a ping.
        auto scan = rt::spawn(find_new_devices(*registry.devices, bus, GENEROUS));
        co_await answer_ping(bus.devices[0], Answer::Pong);
        co_await answer_ping(bus.devices[2], Answer::Other);
        co_await answer_ping(bus.devices[3], Answer::Error);
        co_await answer_ping(bus.devices[5], Answer::Pong);
        co_return co_await scan.join();
      }(registry, bus));

  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].info, (DeviceInfo{"A", "Maker", "Board"}));
  EXPECT_EQ(found[1].info, (DeviceInfo{std::nullopt, std::nullopt, "Board"}));
  EXPECT_NE(found[0].observed_id, found[1].observed_id);
  for (const NewDevice& n : found) EXPECT_FALSE(n.client.is_closed());
  // The id handed over must be the one in the registry's record, since management receives it
  // along with the client.
  EXPECT_EQ(registry.observed(info_of(d[0]))->first, found[0].observed_id);
  EXPECT_EQ(registry.observed(info_of(d[5]))->first, found[1].observed_id);
  // The device that is no candidate is not registered.
  const std::vector<std::string> states = {"Observed",     "absent",       "Disconnected",
                                           "Disconnected", "Disconnected", "Observed"};
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(registry.state_of(info_of(d[i])), states[i]) << i;
  }
  // The lines follow the listing: C and D fail their check, then E fails to open. B leaves no
  // line.
  EXPECT_EQ(capture.lines(),
            (Lines{"TRACE Searching for new devices...", "ERROR Check failed", "ERROR Check failed",
                   "ERROR Conn failed", "INFO Found 2 new devices"}));
  // The devices that failed their check are released before the next scan.
  EXPECT_TRUE(released_soon(d[2]));
  EXPECT_TRUE(released_soon(d[3]));
  // A scan leaves the clients that passed open, so the test has to close them itself.
  for (NewDevice& n : found) n.client.close();
  EXPECT_TRUE(released_soon(d[0]));
}

// A device that logs a line as its connection opens, before it answers the check's ping: the line
// waits in the client handed over for device management to take (HostClient::subscribe_logs).
TEST(FindNewDevices, ALineLoggedBeforeTheCheckWaitsForManagement) {
  TestRegistry registry;
  FakeBus bus;
  bus.devices = {vendor_device(2, "A")};
  const std::string line = "booted";
  // Sent under the logging topic's key, so it is no reply to any request.
  const RpcFrame logged{
      {standard_icd::LoggingTopic::TOPIC_KEY, velloc_rpc::header::SeqNum::seq1(0)},
      *velloc::ser::serialize_with_flavor(line)};
  std::vector<NewDevice> found =
      rt::block_on([](TestRegistry& registry, FakeBus& bus,
                      const RpcFrame& logged) -> rt::awaitable<std::vector<NewDevice>> {
        auto scan = rt::spawn(find_new_devices(*registry.devices, bus, GENEROUS));
        std::shared_ptr<FakeQueue::Shared> in;
        while (!(in = bus.devices[0].queue(raw_usb::BULK_IN))) co_await rt::sleep(1ms);
        // The log line is delivered before the ping is answered, so it reaches the client while
        // the check is still running and nobody has subscribed.
        while (!in->complete_oldest(raw_usb::Completion{logged.to_bytes(), {}})) {
          co_await rt::sleep(1ms);
        }
        co_await answer_ping(bus.devices[0], Answer::Pong);
        co_return co_await scan.join();
      }(registry, bus, logged));
  ASSERT_EQ(found.size(), 1u);
  HostClient& client = found[0].client;
  // Read after the end of the connection: what the subscription held, then its end.
  const auto held = rt::block_on([](HostClient& client) -> rt::awaitable<std::vector<std::string>> {
    auto logs = co_await client.subscribe_logs();
    // Closing after subscribing gives the loop below its end: recv() first yields the line held,
    // then nothing. On an open connection it would wait for another line.
    client.close();
    std::vector<std::string> lines;
    if (!logs) co_return lines;
    for (;;) {
      auto l = co_await logs->recv();
      if (!l) co_return lines;
      lines.push_back(std::move(*l));
    }
  }(client));
  EXPECT_EQ(held, std::vector<std::string>{line});
  EXPECT_TRUE(released_soon(bus.devices[0]));
}

TEST(FindNewDevices, SkipsManagedDevicesAndRetriesFailedOnes) {
  FakeBus bus;
  bus.devices = {vendor_device(2, "managed"), vendor_device(3, "slow")};
  const FakeDevice& managed = bus.devices[0];
  const FakeDevice& slow = bus.devices[1];
  TestRegistry registry;
  auto other = velloc_rpc::host_client::testing::make_link();
  // The registry now holds this device as managed through an unrelated in-memory client, so the
  // scan's attempt to register it is refused.
  rt::block_on(registry.manage(1, info_of(managed), other.client));
  EventCapture capture({"tarnwick::connections::usb"});

  // The first scan: the slow device answers after its check has given up.
  std::vector<NewDevice> found = rt::block_on(
      [](TestRegistry& registry, FakeBus& bus) -> rt::awaitable<std::vector<NewDevice>> {
        auto scan = rt::spawn(find_new_devices(*registry.devices, bus, 20ms));
        // Only index 1 is served, because the managed device is never opened and so never pinged.
        co_await answer_ping(bus.devices[1], Answer::Silent);
        co_return co_await scan.join();
      }(registry, bus));
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(registry.state_of(info_of(slow)), "Disconnected");
  EXPECT_TRUE(released_soon(slow));
  EXPECT_EQ(capture.lines(), (Lines{"TRACE Searching for new devices...", "ERROR Check failed"}));

  // The next scan tries it again from the start; the managed device is never opened.
  found = rt::block_on(
      [](TestRegistry& registry, FakeBus& bus) -> rt::awaitable<std::vector<NewDevice>> {
        auto scan = rt::spawn(find_new_devices(*registry.devices, bus, GENEROUS));
        co_await answer_ping(bus.devices[1], Answer::Pong, bus.devices[1].queue(raw_usb::BULK_OUT));
        co_return co_await scan.join();
      }(registry, bus));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].info, info_of(slow));
  // The failed record did not block the retry: it went from "Disconnected" back to "Observed".
  EXPECT_EQ(registry.state_of(info_of(slow)), "Observed");
  EXPECT_EQ(registry.state_of(info_of(managed)), "ManagedConnected");
  // Registration is refused before the open, so the count stays at zero over both scans.
  EXPECT_EQ(managed.state->opens, 0);
  // Holds the second scan's lines alone; the earlier lines() call has taken those of the first.
  EXPECT_EQ(capture.lines(),
            (Lines{"TRACE Searching for new devices...", "INFO Found 1 new devices"}));
  found[0].client.close();
  other.client.close();
}

// A valid candidate is on the bus, so the empty result comes from the failed listing, and "absent"
// shows that nothing was registered.
TEST(FindNewDevices, AnUnreadableBusFindsNothing) {
  FakeBus bus;
  bus.devices = {vendor_device(2, "A")};
  bus.list_fails = raw_usb::IoError{"No such file or directory"};
  TestRegistry registry;
  auto found = rt::block_on(find_new_devices(*registry.devices, bus, GENEROUS));
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(registry.state_of(info_of(bus.devices[0])), "absent");
}

// The scans of one watcher tell a failed listing once, again when its error changes, and tell when
// the listing reads again; a machine without USB would otherwise log one line every scan.
TEST(FindNewDevices, AListingFailureIsToldOncePerChangeAndItsRecoveryToo) {
  FakeBus bus;
  TestRegistry registry;
  EventCapture capture({"tarnwick::connections::usb"});
  // Shared by all the scans below; with a fresh one per scan, each failure would be told.
  ListingReports reports;
  // Scans 1, 4, 6 and 8 each tell something and the others stay silent. The eighth fails with the
  // same text as the third, but the readable listing in between makes it news again.
  const std::optional<std::string> scans[] = {
      "No such file or directory",
      "No such file or directory",
      "No such file or directory",
      "Permission denied",
      "Permission denied",
      std::nullopt,
      std::nullopt,
      "No such file or directory",
  };
  for (const std::optional<std::string>& failure : scans) {
    // Cleared first, so an entry without a text leaves a bus that lists without error and has no
    // devices.
    bus.list_fails.reset();
    if (failure) bus.list_fails = raw_usb::IoError{*failure};
    EXPECT_TRUE(rt::block_on(find_new_devices(*registry.devices, bus, GENEROUS, &reports)).empty());
  }
  Lines told = capture.lines();
  // Each scan writes this line whatever the listing does, so it is removed to leave only what the
  // reports let through.
  std::erase(told, "TRACE Searching for new devices...");
  EXPECT_EQ(told,
            (Lines{
                "DEBUG USB device list unreadable error=Str:IoError(\"No such file or directory\")",
                "DEBUG USB device list unreadable error=Str:IoError(\"Permission denied\")",
                "DEBUG USB device list readable again",
                "DEBUG USB device list unreadable error=Str:IoError(\"No such file or directory\")",
            }));
}

// A clock whose sleeps move its time on at once, and a scan that takes what the test says.
struct VirtualTime {
  using time_point = std::chrono::steady_clock::time_point;
  // Starts at the clock's epoch, so the recorded scan times count from 0 ms.
  time_point now{};
  std::vector<std::chrono::milliseconds> scans;  // when each scan started
};

// watch() takes its clock by value, so the time sits behind a shared pointer: the clock's copies
// and the test's scan all move the same one.
struct VirtualClock {
  using time_point = VirtualTime::time_point;
  using duration = std::chrono::steady_clock::duration;
  std::shared_ptr<VirtualTime> time;
  time_point now() const { return time->now; }
  rt::awaitable<void> sleep_until(time_point t) const {
    // The maximum keeps time from running backwards if the target has already passed.
    time->now = std::max(time->now, t);
    co_return;
  }
};

NewDevice new_device(std::uint8_t id) {
  NewDevice d{DeviceInfo{std::to_string(id), {}, {}},
              velloc_rpc::host_client::HostClient::new_manual_priv({}).first, velloc::Uuid{}};
  // Marks the device so that the receiver can tell which one arrived first.
  d.observed_id.bytes[0] = id;
  return d;
}

TEST(Watch, ScansOnAGridThatCatchesUpAndEndsWhenTheQueueCloses) {
  auto time = std::make_shared<VirtualTime>();
  auto [tx, rx] = tarnwick::concierge::manage_queue();
  // The first scan takes 5 s; the fifth and every later one find two devices.
  auto scan = [time]() -> rt::awaitable<std::vector<NewDevice>> {
    // Recorded before the 5 s are added, so it is the start of the scan and not its end.
    time->scans.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        time->now - VirtualTime::time_point{}));
    // The ticks at 2000 and 4000 ms fall due during this scan, so the second and third scans both
    // start at 5000 ms. The grid is then caught up, and the next ones start at 6000 and 8000 ms.
    if (time->scans.size() == 1) time->now += 5s;
    std::vector<NewDevice> found;
    if (time->scans.size() >= 5) {
      found.push_back(new_device(1));
      found.push_back(new_device(2));
    }
    co_return found;
  };
  rt::block_on([](auto watching, tarnwick::concierge::ManageReceiver rx) -> rt::awaitable<void> {
    auto task = rt::spawn(std::move(watching));
    // Takes just one device, then the receiver is destroyed while the watcher still has more to
    // hand over. Id 1 coming first shows that the scan's order is kept.
    std::optional<tarnwick::concierge::ManageData> first = co_await rx.recv();
    EXPECT_TRUE(first && first->observed_id.bytes[0] == 1);
    { auto closed = std::move(rx); }
    co_await task.join();  // a later hand-over finds the queue closed
  }(watch(VirtualClock{time}, RESCAN_PERIOD, scan, std::move(tx)), std::move(rx)));
  using std::chrono::milliseconds;
  // Further scans may run before the watcher meets the closed queue, so there are at least five
  // starts and only the first five are compared.
  ASSERT_GE(time->scans.size(), 5u);
  time->scans.resize(5);
  EXPECT_EQ(time->scans, (std::vector<milliseconds>{0ms, 5000ms, 5000ms, 6000ms, 8000ms}));
}

}  // namespace
