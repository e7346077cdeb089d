// The bridge worker against a simulated bridge device that relays to simulated devices: the
// table's adds and removals, what a handed-over device can do through the bridge, the serial
// check, retries, and the bridge's end.

#include "tarnwick/concierge/bridge_worker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "icd/interface_tester.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "tarnwick/bridging.h"
#include "tarnwick/concierge/finder_testing.h"
#include "tarnwick/concierge/manage.h"
#include "tarnwick/connections/sim2.h"
#include "tarnwick/connections/sim_bridge.h"
#include "velloc_rpc/host_client/testing.h"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::concierge;
using tarnwick::DeviceInfo;
using tarnwick::bridging::bridged_device_info;
using tarnwick::concierge::testing::EventCapture;
using tarnwick::concierge::testing::TestRegistry;
using tarnwick::connections::testing::SimBridge;
using velloc_rpc::host_client::HostClient;
using Lines = std::vector<std::string>;
using Link = velloc_rpc::host_client::testing::Link;
namespace fw = tarnwick_fw_icd::bridging;
namespace it = tarnwick_sim_icd::interface_tester;

constexpr std::uint64_t BRIDGE = 0x1234;

// A device behind the bridge: an interface tester, which publishes and logs nothing by itself, so
// everything a test sees is what it caused.
tarnwick::connections::HostEnds device(std::uint64_t serial) {
  return tarnwick::connections::sim2::impls::spawn_device(serial);
}

// The lines given, sorted. (Coroutines here use no braced lists: g++ 12 refuses initializer
// lists inside them.)
template <class... L>
Lines sorted(L... lines) {
  Lines out;
  (out.push_back(std::string(lines)), ...);
  std::sort(out.begin(), out.end());
  return out;
}

std::string added(std::uint64_t serial) {
  return "INFO BRIDGE ADDED => 0000000000001234:" + tarnwick::bridging::serial_hex(serial);
}
std::string removed(std::uint64_t serial) {
  return "INFO BRIDGE REMOVED => 0000000000001234:" + tarnwick::bridging::serial_hex(serial);
}

// The worker over a table subscription made before it starts, so that no table the test
// publishes is missed.
rt::awaitable<rt::JoinHandle<tarnwick::stopper::Outcome<void>>> start_worker(
    SimBridge& bridge, const TestRegistry& registry, ManageSender manage) {
  auto table = co_await bridge.client().subscribe_multi<fw::BridgeTableTopic>(
      tarnwick::bridging::BRIDGE_DEPTH);
  EXPECT_TRUE(table);
  co_return tarnwick::stopper::spawn(follow_bridge_table(
      std::move(*table), bridge.client(), registry.devices, std::move(manage), BRIDGE));
}

// The worker, and the test's ends of the management queue and the events. Every test ends the
// bridge, the worker and the clients it was handed before the capture goes.
struct Fixture {
  EventCapture capture{{"tarnwick::concierge", "tarnwick::bridging"}};
  TestRegistry registry;
  SimBridge bridge{BRIDGE};
  std::pair<ManageSender, ManageReceiver> queue = manage_queue();

  rt::awaitable<rt::JoinHandle<tarnwick::stopper::Outcome<void>>> start() {
    return start_worker(bridge, registry, queue.first);
  }

  rt::awaitable<void> until_disconnected(std::uint64_t serial) {
    const DeviceInfo info = bridged_device_info(serial);
    for (int i = 0; i < 20000 && registry.state_of(info) != "Disconnected"; ++i) {
      co_await rt::sleep(1ms);
    }
    EXPECT_EQ(registry.state_of(info), "Disconnected") << serial;
  }

  // The next hand-over's data.
  rt::awaitable<ManageData> next() {
    std::optional<ManageData> data = co_await queue.second.recv();
    if (!data) throw std::runtime_error("management queue closed");
    co_return std::move(*data);
  }

  // Waits until each of `wanted` has been logged, then gives every line so far, sorted (the
  // worker and the bridged receivers log concurrently), without the receivers' per-frame lines.
  rt::awaitable<Lines> lines_once(Lines wanted) {
    Lines seen;
    for (int i = 0; i < 20000; ++i) {
      for (std::string& l : capture.lines()) {
        if (!l.starts_with("INFO Got message via")) seen.push_back(std::move(l));
      }
      const bool all = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
        return std::find(seen.begin(), seen.end(), w) != seen.end();
      });
      if (all) break;
      co_await rt::sleep(1ms);
    }
    std::sort(seen.begin(), seen.end());
    co_return seen;
  }
};

// The serial strings of the data, in ascending order, space-separated.
std::string serials_of(const std::vector<ManageData>& data) {
  std::vector<std::string> serials;
  for (const ManageData& d : data) serials.push_back(*d.info.usb_serial_number);
  std::sort(serials.begin(), serials.end());
  std::string out;
  for (const std::string& s : serials) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(BridgeWorker, FollowsTheTable) {
  Fixture f;
  for (std::uint64_t s : {1, 2, 3, 255}) f.bridge.attach(s, device(s));
  rt::block_on([](Fixture& f) -> rt::awaitable<void> {
    auto worker = co_await f.start();

    // Two devices listed: two adds, two hand-overs under the ids the registry gave.
    co_await f.bridge.publish_table(1, 2);
    std::vector<ManageData> first;
    first.push_back(co_await f.next());
    first.push_back(co_await f.next());
    if (first[0].info.usb_serial_number > first[1].info.usb_serial_number) {
      std::swap(first[0], first[1]);
    }
    EXPECT_EQ(serials_of(first), "0000000000000001 0000000000000002");
    for (const ManageData& d : first) {
      EXPECT_EQ(d.observed_id, f.registry.observed(d.info)->first);
      EXPECT_EQ(f.registry.state_of(d.info), "Observed");
    }

    // One dropped from the table: its receiver ends its connection.
    co_await f.bridge.publish_table(2);
    co_await first[0].client.wait_closed();
    EXPECT_FALSE(first[1].client.is_closed());
    const Lines removal = sorted(added(1), added(2), removed(1),
                                 "INFO Device removed from bridge table, stopping bridge receiver");
    const Lines removal_seen = co_await f.lines_once(removal);
    EXPECT_EQ(removal_seen, removal);

    // The same table again adds nothing; a table with a repeated entry adds that device once.
    co_await f.bridge.publish_table(2);
    co_await f.bridge.publish_table(2, 255, 3, 255);
    std::vector<ManageData> second;
    second.push_back(co_await f.next());
    second.push_back(co_await f.next());
    EXPECT_EQ(serials_of(second), "0000000000000003 00000000000000FF");
    for (const ManageData& d : second) {
      if (d.info.usb_serial_number == "00000000000000FF") {
        EXPECT_EQ(d.info, (DeviceInfo{"00000000000000FF", "VAV-Avevu", "VAV-Avevu"}));
      }
    }
    const Lines more = co_await f.lines_once(sorted(added(3), added(255)));
    EXPECT_EQ(more, sorted(added(3), added(255)));

    // A handed-over device is reached through the bridge both ways: requests, and its schema
    // report streamed on its topic.
    HostClient& tester = first[1].client;
    const auto serial = co_await tester.send_resp<tarnwick_fw_icd::GetUniqueIdEndpoint>({});
    EXPECT_EQ(serial.value_or(0), 2u);
    const auto inverted = co_await tester.send_resp<it::InvertEndpoint>(true);
    EXPECT_EQ(inverted.value_or(true), false);
    const auto report = co_await tester.get_schema_report();
    EXPECT_TRUE(report && !report->endpoints.empty());

    // The bridge's end ends the worker, once, and every device it handed over.
    f.bridge.client().close();
    co_await worker.join();
    co_await first[1].client.wait_closed();
    co_await second[0].client.wait_closed();
    co_await second[1].client.wait_closed();
    const Lines end = co_await f.lines_once(sorted("ERROR Bridge Disconnect"));
    EXPECT_EQ(std::count(end.begin(), end.end(), std::string("ERROR Bridge Disconnect")), 1);
  }(f));
}

TEST(BridgeWorker, HandsOverOnlyADeviceThatProvesItsSerial) {
  Link other = velloc_rpc::host_client::testing::make_link();
  Fixture f;
  f.bridge.attach(7, device(8));  // listed as 7, reports 8
  f.bridge.attach(9, device(9));  // 9 is connected otherwise
  const DeviceInfo usb_nine{"usb-9", "Maker", "Board"};
  const velloc::Uuid usb_id = rt::block_on(f.registry.manage(9, usb_nine, other.client));
  rt::block_on([](Fixture& f, const velloc::Uuid& usb_id) -> rt::awaitable<void> {
    auto worker = co_await f.start();
    co_await f.bridge.publish_table(7, 9);
    const std::string wrong_serial =
        "WARN Bridged device reports another serial than its bridge lists, dropped "
        "bridge=Str:0000000000001234 listed=Str:0000000000000007 reported=Str:0000000000000008";
    const std::string taken =
        "WARN Bridged device has the serial of a device connected otherwise, dropped "
        "bridge=Str:0000000000001234 serial=Str:0000000000000009";
    const Lines dropped = sorted(added(7), added(9), taken, wrong_serial);
    const Lines dropped_seen = co_await f.lines_once(dropped);
    EXPECT_EQ(dropped_seen, dropped);
    co_await f.until_disconnected(7);
    co_await f.until_disconnected(9);

    // Once the other connection has ended, the next table that lists 9 hands it over (7, added
    // by the first table, is no longer listed).
    co_await f.registry.devices->mark_disconnected(9, usb_id);
    co_await f.bridge.publish_table(9);
    ManageData nine = co_await f.next();
    EXPECT_EQ(nine.info, bridged_device_info(9));
    Lines retried = co_await f.lines_once(sorted(added(9), removed(7)));
    // The connection of 7, dropped above, may not have ended yet when this table comes: its
    // receiver then stops on the table instead.
    std::erase(retried, "INFO Device removed from bridge table, stopping bridge receiver");
    EXPECT_EQ(retried, sorted(added(9), removed(7)));

    f.bridge.client().close();
    co_await worker.join();
    co_await nine.client.wait_closed();
  }(f, usb_id));
  other.client.close();
}

TEST(BridgeWorker, RetriesADeviceTheRegistryRefusedWhenTheTableChanges) {
  Link earlier = velloc_rpc::host_client::testing::make_link();
  Fixture f;
  f.bridge.attach(11, device(11));
  f.bridge.attach(12, device(12));
  const DeviceInfo info = bridged_device_info(11);
  // An earlier connection of the same bridged device, still managed.
  const velloc::Uuid id = rt::block_on(f.registry.manage(11, info, earlier.client));
  rt::block_on([](Fixture& f, const velloc::Uuid& id) -> rt::awaitable<void> {
    auto worker = co_await f.start();
    co_await f.bridge.publish_table(11);
    const std::string refused =
        "DEBUG Bridged device already known, not added bridge=Str:0000000000001234 "
        "serial=Str:000000000000000B";
    const Lines first = co_await f.lines_once(sorted(added(11), refused));
    EXPECT_EQ(first, sorted(added(11), refused));
    co_await f.registry.devices->mark_disconnected(11, id);
    // The same table again tries nothing, as the next table shows: it lists 12 alone, and by
    // its hand-over 11 has not been added again, only removed from the table.
    co_await f.bridge.publish_table(11);
    co_await f.bridge.publish_table(12);
    std::vector<ManageData> data;
    data.push_back(co_await f.next());
    const Lines second = co_await f.lines_once(sorted(added(12), removed(11)));
    EXPECT_EQ(second, sorted(added(12), removed(11)));
    // A table that lists it again tries it again.
    co_await f.bridge.publish_table(12, 11);
    data.push_back(co_await f.next());
    EXPECT_EQ(serials_of(data), "000000000000000B 000000000000000C");
    const Lines third = co_await f.lines_once(sorted(added(11)));
    EXPECT_EQ(third, sorted(added(11)));
    f.bridge.client().close();
    co_await worker.join();
    for (ManageData& d : data) co_await d.client.wait_closed();
  }(f, id));
  earlier.client.close();
}

// A device behind the bridge logs a line as its connection opens, before management has taken it:
// the line is its first log row. Device management runs its recorders, so no capture here.
TEST(BridgeWorker, ALineLoggedAsTheConnectionOpensIsTheDevicesFirstLogRow) {
  constexpr std::uint64_t SERIAL = 21;
  TestRegistry registry;
  SimBridge bridge{BRIDGE};
  bridge.attach(SERIAL, device(SERIAL));
  auto [tx, rx] = manage_queue();
  const std::string line = "booted";
  const velloc_rpc::host_client::RpcFrame logged{
      {velloc_rpc::standard_icd::LoggingTopic::TOPIC_KEY, velloc_rpc::header::SeqNum::seq2(0)},
      *velloc::ser::serialize_with_flavor(line)};
  rt::block_on([&]() -> rt::awaitable<void> {
    auto worker = co_await start_worker(bridge, registry, tx);
    co_await bridge.publish_table(SERIAL);
    std::optional<ManageData> data = co_await rx.recv();
    if (!data) throw std::runtime_error("management queue closed");
    HostClient client = data->client;
    const fw::ProxyMessage message{fw::serial_bytes(SERIAL), logged.to_bytes()};
    co_await bridge.publish_to_host(message);
    // The answer comes after the line, which has thus been routed by the time it is back.
    const auto pong = co_await client.send_resp<velloc_rpc::standard_icd::PingEndpoint>(42);
    EXPECT_EQ(pong.value_or(0), 42u);
    auto managed = rt::spawn(manage_task_inner(std::move(*data), registry.devices, tx));
    const tarnwick::state::Serial64 key = tarnwick::state::Serial64::from_u64(SERIAL);
    for (int i = 0; i < 20000 && registry.devices->most_recent_logs(key, 10).empty(); ++i) {
      co_await rt::sleep(1ms);
    }
    bridge.client().close();
    co_await managed.join();
    co_await worker.join();
    std::vector<std::string> rows;
    for (auto& [k, text] : registry.devices->most_recent_logs(key, 10)) rows.push_back(text);
    EXPECT_EQ(rows, std::vector<std::string>{line});
  }());
}

TEST(BridgeWorker, AClientThatCannotBeBuiltLeavesTheDeviceDisconnected) {
  Link bridge = velloc_rpc::host_client::testing::make_link();
  TestRegistry registry;
  auto [tx, rx] = manage_queue();
  bridge.client.close();
  const auto added =
      rt::block_on(add_bridged_device(bridge.client, registry.devices, tx, BRIDGE, 5));
  EXPECT_FALSE(added);
  EXPECT_EQ(registry.state_of(bridged_device_info(5)), "Disconnected");
}

TEST(BridgeWorker, EndsAtOnceOnAClosedBridge) {
  Link bridge = velloc_rpc::host_client::testing::make_link();
  TestRegistry registry;
  EventCapture capture({"tarnwick::concierge"});
  auto [tx, rx] = manage_queue();
  bridge.client.close();
  rt::block_on(bridge_worker(bridge.client, registry.devices, tx, BRIDGE));
  EXPECT_EQ(capture.lines(), sorted("ERROR Bridge Disconnect"));
}

}  // namespace
