// Device management against scripted devices on an in-memory link and the Simulator, with a real
// registry in a temporary folder.

#include "tarnwick/concierge/manage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "icd/bridging.h"
#include "icd/fw.h"
#include "icd/sim.h"
#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "tarnwick/bridging.h"
#include "tarnwick/concierge/finder_testing.h"
#include "tarnwick/concierge/recorders.h"
#include "tarnwick/connections/sim.h"
#include "tarnwick/connections/sim2.h"
#include "tarnwick/connections/sim_bridge.h"
#include "tarnwick/state/device_name.h"
#include "tarnwick/state/registry_tx.h"
#include "testkit/files.h"
#include "velloc_rpc/host_client/testing.h"

namespace tarnwick::concierge {
namespace {

namespace hct = velloc_rpc::host_client::testing;
using namespace std::chrono_literals;
using state::Serial64;
using testkit::TempDir;
using velloc_rpc::header::SeqNum;
using velloc_rpc::header::VarKeyKind;
using velloc_rpc::host_client::TopicReport;
using velloc_schema::key::Key;
using velloc_schema::key::key_for;
using velloc_schema::schema::owned::OwnedNamedType;
namespace standard_icd = velloc_rpc::standard_icd;
using Frame = std::vector<std::uint8_t>;

constexpr std::string_view TARGET = "tarnwick::concierge";
const Key COUNT_KEY = key_for<std::uint8_t>("dev/count");

TopicReport count_topic() {
  return {"dev/count", COUNT_KEY,
          OwnedNamedType::from(velloc_schema::schema::named_type_of<std::uint8_t>())};
}

class Registry : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<state::Devices> devices =
      state::Devices::open(dir.path() / "db", config::StorageLimits{}, config::BridgePolicy{});

  std::vector<Frame> topic_rows(std::uint64_t serial) {
    std::vector<Frame> out;
    for (auto& [k, body] : devices->most_recent_topics_out_by_path_key(Serial64::from_u64(serial),
                                                                       "dev/count", COUNT_KEY, 100))
      out.emplace_back(body.begin(), body.end());
    return out;
  }
  std::vector<std::string> log_rows(std::uint64_t serial) {
    std::vector<std::string> out;
    for (auto& [k, msg] : devices->most_recent_logs(Serial64::from_u64(serial), 100))
      out.push_back(msg);
    return out;
  }
  // A Simulator's recorded temperatures, newest first.
  std::vector<double> reading_rows(std::uint64_t serial) {
    std::vector<double> out;
    for (auto& [k, body] : devices->most_recent_topics_out_by_path_key(
             Serial64::from_u64(serial), "simulator/temperature",
             tarnwick_sim_icd::TemperatureTopic::TOPIC_KEY, 100)) {
      auto reading = velloc::de::from_bytes<tarnwick_sim_icd::Temperature>(
          std::span(body.data(), body.size()));
      out.push_back(reading ? reading->temp : -1);
    }
    return out;
  }
  std::string observed_state(const velloc::Uuid& id) {
    auto d = devices->tables().observed.get(id);
    return d ? std::string(state::state_types::debug_name(d->state)) : "absent";
  }
  std::string connected(std::uint64_t serial) {
    auto d = devices->get_device(Serial64::from_u64(serial));
    return d ? std::string(debug_name(d->connected)) : "absent";
  }
};

// Sends the frames on the topic, then makes sure the client has routed them all, then ends the
// link: a worker started afterwards sees every frame, then the end.
rt::awaitable<void> publish_then_close(hct::Link& link, Key key, std::vector<Frame> bodies) {
  std::uint16_t n = 0;
  for (Frame& b : bodies) {
    // Built outside the co_await: g++ 12 mishandles aggregates with arrays inside one.
    velloc_rpc::host_client::RpcFrame frame{{key, SeqNum::seq2(n++)}, std::move(b)};
    co_await link.device.send(frame);
  }
  const bool routed = co_await hct::ping_through(link);
  EXPECT_TRUE(routed);
  link.device.tx.reset();
}

TEST_F(Registry, SubWorkerStoresWhatDecodesInOrderAndReportsLag) {
  struct Case {
    const char* what;
    std::size_t depth;
    std::vector<Frame> published;
    std::vector<Frame> stored;  // newest first
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"trailing bytes kept, empty body dropped",
       8,
       {{1}, {2, 3}, {}, {4}},
       {{4}, {2, 3}, {1}},
       {"INFO Sub worker started", "WARN Sub worker ended"}},
      {"more than the subscription holds",
       2,
       {{1}, {2}, {3}, {4}, {5}},
       {{5}, {4}},
       {"INFO Sub worker started", "WARN Lost some sub messages", "WARN Sub worker ended"}},
  };
  std::uint64_t serial = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hct::LogCapture capture{std::string(TARGET)};
    rt::block_on([&]() -> rt::awaitable<void> {
      auto link = hct::make_link(false);
      auto sub = co_await link.client.subscribe_multi_raw(COUNT_KEY, c.depth);
      co_await publish_then_close(link, COUNT_KEY, c.published);
      TopicReport topic = count_topic();
      co_await sub_worker(devices, serial, std::move(topic), std::move(*sub));
      link.client.close();
      hct::keep_alive(std::move(link));
    }());
    EXPECT_EQ(topic_rows(serial), c.stored);
    std::vector<std::string> events;
    for (const std::string& l : capture.lines())
      events.push_back(l.substr(0, l.find(" unique_id")));
    EXPECT_EQ(events, c.events);
    ++serial;
  }
}

TEST_F(Registry, CollectLogsStoresTextLinesAndReportsLag) {
  // The collector reads any subscription of text lines; one of its own, 4 deep, shows the lag (a
  // client's log subscription is LOG_DEPTH deep from the start).
  const Key lines_key = key_for<std::string>("dev/lines");
  hct::LogCapture capture{std::string(TARGET)};
  rt::block_on([&]() -> rt::awaitable<void> {
    auto link = hct::make_link(false);
    auto sub = co_await link.client.subscribe_multi_raw(lines_key, 4);
    std::vector<Frame> bodies;
    for (const char* line : {"gone", "a", "b", "c"})
      bodies.push_back(*velloc::ser::serialize_with_flavor(std::string(line)));
    bodies.insert(bodies.begin() + 3, Frame{0x05});  // not a text: skipped
    co_await publish_then_close(link, lines_key, std::move(bodies));
    co_await collect_logs(devices, 9, "name", LogSubscription(std::move(*sub)));
    link.client.close();
    hct::keep_alive(std::move(link));
  }());
  EXPECT_EQ(log_rows(9), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"WARN Lost log messages unique_id=U64:9 lost=U64:1"}));
}

TEST(ManageQueue, HoldsSixtyFourMessages) {
  auto [tx, rx] = manage_queue();
  auto link = hct::make_link(false);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(tx.try_send(ManageData{{}, link.client, {}}));
  ManageData extra{{}, link.client, {}};
  EXPECT_EQ(tx.try_send(std::move(extra)).error(), rt::mpsc::TrySendError::Full);
  link.client.close();
  hct::keep_alive(std::move(link));
}

// Serves the device's schema request with a report of one host-bound u8 topic.
rt::awaitable<void> serve_schema(hct::ScriptedDevice& dev, standard_icd::SchemaTotals totals) {
  auto req = co_await dev.next();
  EXPECT_EQ(req->header.key,
            velloc_rpc::header::VarKey(standard_icd::GetAllSchemasEndpoint::REQ_KEY));
  standard_icd::OwnedSchemaData topic =
      standard_icd::SchemaTopic{"dev/count", COUNT_KEY, standard_icd::TopicDirection::ToClient};
  co_await dev.send_msg(standard_icd::GetAllSchemaDataTopic::TOPIC_KEY, VarKeyKind::Key8,
                        SeqNum::seq2(0), topic);
  co_await dev.reply(*req, standard_icd::GetAllSchemasEndpoint::RESP_KEY, VarKeyKind::Key8, totals);
}

rt::awaitable<void> answer_serial(hct::ScriptedDevice& dev, std::uint64_t serial) {
  auto req = co_await dev.next();
  EXPECT_EQ(req->header.key,
            velloc_rpc::header::VarKey(tarnwick_fw_icd::GetUniqueIdEndpoint::REQ_KEY));
  co_await dev.reply(*req, tarnwick_fw_icd::GetUniqueIdEndpoint::RESP_KEY, VarKeyKind::Key8,
                     serial);
}

TEST_F(Registry, FailedSetupsLeaveTheDeviceDisconnected) {
  using Script = std::function<rt::awaitable<void>(hct::ScriptedDevice&)>;
  struct Case {
    const char* what;
    Script device;
    std::string record;  // the device record of serial 7 afterwards
  };
  const Case cases[] = {
      {"no answer, then the connection closes",
       [](hct::ScriptedDevice& dev) -> rt::awaitable<void> {
         co_await dev.next();
         dev.tx.reset();
       },
       "absent"},
      {"serial is not a u64",
       [](hct::ScriptedDevice& dev) -> rt::awaitable<void> {
         auto req = co_await dev.next();
         co_await dev.reply(*req, tarnwick_fw_icd::GetUniqueIdEndpoint::RESP_KEY, VarKeyKind::Key8,
                            velloc::Unit{});
       },
       "absent"},
      {"schema fetch fails",
       [](hct::ScriptedDevice& dev) -> rt::awaitable<void> {
         co_await answer_serial(dev, 7);
         co_await serve_schema(dev, standard_icd::SchemaTotals{0, 0, 0, 2, 0});
       },
       "absent"},
      {"connection closes once managed",
       [](hct::ScriptedDevice& dev) -> rt::awaitable<void> {
         co_await answer_serial(dev, 7);
         co_await serve_schema(dev, standard_icd::SchemaTotals{0, 0, 0, 1, 0});
         dev.tx.reset();
       },
       "Disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DeviceInfo info{c.what, "maker", "thing"};
    const velloc::Uuid id = *rt::block_on(devices->register_observed(info));
    rt::block_on([&]() -> rt::awaitable<void> {
      auto link = hct::make_link(false);
      auto device = rt::spawn(c.device(link.device));
      auto [tx, rx] = manage_queue();
      ManageData data{info, link.client, id};
      co_await manage_task_inner(std::move(data), devices, tx);
      co_await device.join();
      const bool live = (co_await devices->get_conn(7)).has_value();
      EXPECT_FALSE(live);
      link.client.close();
      hct::keep_alive(std::move(link));
    }());
    EXPECT_EQ(observed_state(id), "Disconnected");
    EXPECT_EQ(connected(7), c.record);
    EXPECT_TRUE(rt::block_on(devices->register_observed(info))) << "may be registered again";
  }
}

// The Simulator from registration to disconnection through the management queue.
TEST_F(Registry, SimulatorGoesThroughItsLifecycleAndFillsTheHistory) {
  constexpr std::uint64_t SERIAL = 0x5151;
  const DeviceInfo info{"5151", "Simulator", "Product"};
  auto [tx, rx] = manage_queue();
  // The management task runs until the test's work is done, as it would until the stop signal.
  auto work = [&]() -> rt::awaitable<void> {
    velloc_rpc::host_client::HostClient client =
        connections::sim::new_device(SERIAL, connections::sim::PubTiming{2ms, 1ms, 3ms});
    const velloc::Uuid id = *co_await devices->register_observed(info);
    EXPECT_EQ(observed_state(id), "Observed");
    ManageData data{info, client, id};
    const bool sent = (co_await tx.send(std::move(data))).has_value();
    EXPECT_TRUE(sent);
    // Wait until readings and log lines have been recorded.
    for (int i = 0; i < 2000; ++i) {
      auto readings =
          devices->most_recent_history(devices->tables().topics, Serial64::from_u64(SERIAL), 3);
      if (readings.size() == 3 && log_rows(SERIAL).size() >= 3) break;
      co_await rt::sleep(5ms);
    }
    EXPECT_EQ(observed_state(id), "ManagedConnected");
    EXPECT_EQ(connected(SERIAL), "Connected");
    const bool live = (co_await devices->get_conn(SERIAL)).has_value();
    EXPECT_TRUE(live);
    auto stored = devices->get_device(Serial64::from_u64(SERIAL));
    EXPECT_EQ(stored->name, state::default_device_name(SERIAL));
    EXPECT_FALSE(stored->schema.topics_out.empty());
    EXPECT_GE(log_rows(SERIAL).size(), 3u);
    auto readings =
        devices->most_recent_history(devices->tables().topics, Serial64::from_u64(SERIAL), 3);
    EXPECT_EQ(readings.size(), 3u);

    client.close();
    for (int i = 0; i < 2000 && connected(SERIAL) != "Disconnected"; ++i) co_await rt::sleep(5ms);
    EXPECT_EQ(connected(SERIAL), "Disconnected");
    EXPECT_EQ(observed_state(id), "Disconnected");
    const bool still_live = (co_await devices->get_conn(SERIAL)).has_value();
    EXPECT_FALSE(still_live);
  };
  rt::block_on([&]() -> rt::awaitable<void> {
    co_await rt::race(manage_task(tx, std::move(rx), devices), work());
  }());
}

// Waits until `done` holds, polling every millisecond `tries` times; false when it never did.
template <class Done>
rt::awaitable<bool> until(Done done, int tries = 20000) {
  for (int i = 0; i < tries; ++i) {
    if (done()) co_return true;
    co_await rt::sleep(1ms);
  }
  co_return done();
}

// Passes the device's frames on to `to_host` until either side goes.
rt::awaitable<void> relay(rt::mpsc::Receiver<Frame> from_device, rt::mpsc::Sender<Frame> to_host) {
  for (;;) {
    std::optional<Frame> frame = co_await from_device.recv();
    if (!frame) co_return;
    const auto sent = co_await to_host.send(std::move(*frame));
    if (!sent) co_return;
  }
}

// The host's ends of a Simulator once its first log line and its first reading are queued for the
// host, ahead of anything a client over them will route (later frames follow through a relay), and
// that line.
rt::awaitable<std::pair<connections::HostEnds, std::string>> first_line_and_reading_queued(
    connections::HostEnds device) {
  auto [tx, rx] = rt::mpsc::channel<Frame>(connections::LINK_DEPTH);
  const velloc_rpc::header::VarKey logging(standard_icd::LoggingTopic::TOPIC_KEY);
  const velloc_rpc::header::VarKey temperature(tarnwick_sim_icd::TemperatureTopic::TOPIC_KEY);
  std::optional<std::string> line;
  bool reading = false;
  while (!line || !reading) {
    std::optional<Frame> frame = co_await device.to_host.recv();
    if (!frame) throw std::runtime_error("the device ended before it logged and published");
    auto parsed = velloc_rpc::header::VarHeader::take_from_slice(*frame);
    if (parsed && parsed->first.key == logging) {
      auto text = velloc::de::from_bytes<std::string>(parsed->second);
      if (text) line = std::move(*text);
    }
    reading = reading || (parsed && parsed->first.key == temperature);
    co_await tx.send(std::move(*frame));
  }
  stopper::spawn(relay(std::move(device.to_host), tx));
  co_return std::pair(connections::HostEnds{std::move(device.to_device), std::move(rx)}, *line);
}

// A Simulator logs its first line and publishes its first reading the moment its connection opens.
// However late the setup subscribes (here both have been routed before the device is even handed
// over, as after the USB watcher's check), they are the device's first log row and topic row.
TEST_F(Registry, WhatADeviceSendsAsItsConnectionOpensIsItsFirstRows) {
  constexpr std::uint64_t SERIAL = 0x10C;
  // The first reading and log line at once, then nothing while the test runs.
  const connections::sim::PubTiming quiet{std::chrono::hours(1), std::chrono::hours(1),
                                          std::chrono::hours(2)};
  const DeviceInfo info{"10C", "Simulator", "Product"};
  rt::block_on([&]() -> rt::awaitable<void> {
    auto [ends, line] = co_await first_line_and_reading_queued(
        connections::sim::impls::spawn_device(SERIAL, quiet));
    HostClient client = connections::connect(std::move(ends));
    // Its answer comes after both, which have thus been routed by the time it is back.
    const auto pong = co_await client.send_resp<standard_icd::PingEndpoint>(42);
    EXPECT_EQ(pong.value_or(0), 42u);
    auto [tx, rx] = manage_queue();
    // Awaited on its own: g++ 12 destroys twice what a braced list built before a co_await in it.
    const std::optional<velloc::Uuid> id = co_await devices->register_observed(info);
    ManageData data{info, client, *id};
    auto managed = rt::spawn(manage_task_inner(std::move(data), devices, tx));
    const bool recorded =
        co_await until([&] { return !log_rows(SERIAL).empty() && !reading_rows(SERIAL).empty(); });
    EXPECT_TRUE(recorded);
    client.close();
    co_await managed.join();
    EXPECT_EQ(log_rows(SERIAL), std::vector<std::string>{line});
    EXPECT_EQ(reading_rows(SERIAL), std::vector<double>{0.0});  // reading 0: 0 * pi
  }());
}

TEST(BridgeDecision, NeedsThePolicyAndTheWholeInterface) {
  namespace fw = tarnwick_fw_icd::bridging;
  using Policy = config::BridgePolicy;
  const OwnedNamedType any_type =
      OwnedNamedType::from(velloc_schema::schema::named_type_of<std::uint8_t>());
  const velloc_rpc::host_client::EndpointReport relay{std::string(fw::HostToBridgeEndpoint::PATH),
                                                      fw::HostToBridgeEndpoint::REQ_KEY, any_type,
                                                      fw::HostToBridgeEndpoint::RESP_KEY, any_type};
  const TopicReport table{std::string(fw::BridgeTableTopic::PATH), fw::BridgeTableTopic::TOPIC_KEY,
                          any_type};
  const TopicReport to_host{std::string(fw::BridgeToHostTopic::PATH),
                            fw::BridgeToHostTopic::TOPIC_KEY, any_type};
  const Key other_key = key_for<std::uint16_t>("elsewhere");
  using Edit = std::function<void(SchemaReport&)>;
  const Edit whole = [](SchemaReport&) {};

  struct Case {
    const char* what;
    Policy policy;
    Edit edit;
    bool bridge;
  };
  const Case cases[] = {
      {"any device may bridge", Policy{Policy::Any{}}, whole, true},
      {"listed serial", Policy{Policy::Specific{{3, 7}}}, whole, true},
      {"no device may bridge", Policy{Policy::None{}}, whole, false},
      {"serial not listed", Policy{Policy::Specific{{8}}}, whole, false},
      {"empty list", Policy{Policy::Specific{}}, whole, false},
      {"relay answers under another key", Policy{Policy::Any{}},
       [&](SchemaReport& r) { r.endpoints[0].resp_key = other_key; }, false},
      {"relay asked under another key", Policy{Policy::Any{}},
       [&](SchemaReport& r) { r.endpoints[0].req_key = other_key; }, false},
      {"relay on another path", Policy{Policy::Any{}},
       [](SchemaReport& r) { r.endpoints[0].path = "tarnwick/host/to/bridges"; }, false},
      {"no table topic", Policy{Policy::Any{}},
       [](SchemaReport& r) { r.topics_out.erase(r.topics_out.begin()); }, false},
      {"no to-host topic", Policy{Policy::Any{}}, [](SchemaReport& r) { r.topics_out.pop_back(); },
       false},
      {"table topic under another key", Policy{Policy::Any{}},
       [&](SchemaReport& r) { r.topics_out[0].key = other_key; }, false},
      {"to-host topic device-bound", Policy{Policy::Any{}},
       [](SchemaReport& r) {
         r.topics_in.push_back(r.topics_out.back());
         r.topics_out.pop_back();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SchemaReport report;
    report.endpoints.push_back(relay);
    report.topics_out = {table, count_topic(), to_host};
    c.edit(report);
    EXPECT_EQ(is_bridge(c.policy, 7, report), c.bridge);
  }
}

// A bridge managed under a policy that allows it gets a worker, which hands the devices behind it
// to management; they are managed through the bridge and end with it.
TEST(BridgeDecision, AnAllowedBridgeBringsItsDevicesIntoManagement) {
  constexpr std::uint64_t BRIDGE = 0x1234;
  constexpr std::uint64_t BEHIND = 5;
  TempDir dir;
  auto devices = state::Devices::open(dir.path() / "db", config::StorageLimits{},
                                      config::BridgePolicy{config::BridgePolicy::Any{}});
  auto connected = [&](std::uint64_t serial) {
    auto d = devices->get_device(Serial64::from_u64(serial));
    return d ? std::string(debug_name(d->connected)) : "absent";
  };
  connections::testing::SimBridge bridge(BRIDGE);
  auto [tx, rx] = manage_queue();
  auto work = [&]() -> rt::awaitable<void> {
    bridge.attach(BEHIND, connections::sim2::impls::spawn_device(BEHIND));
    const DeviceInfo info{"bridge", "maker", "board"};
    const std::optional<velloc::Uuid> id = co_await devices->register_observed(info);
    ManageData data{info, bridge.client(), *id};
    const bool sent = (co_await tx.send(std::move(data))).has_value();
    EXPECT_TRUE(sent);
    const bool bridge_managed = co_await until([&] { return connected(BRIDGE) == "Connected"; });
    EXPECT_TRUE(bridge_managed);
    // The worker subscribes to the table once the bridge's setup is done: the table is published
    // until the device behind it shows up.
    for (int i = 0; i < 200 && connected(BEHIND) != "Connected"; ++i) {
      co_await bridge.publish_table(BEHIND);
      co_await until([&] { return connected(BEHIND) == "Connected"; }, 50);
    }
    EXPECT_EQ(connected(BEHIND), "Connected");
    EXPECT_EQ(devices->get_device(Serial64::from_u64(BEHIND))->info,
              bridging::bridged_device_info(BEHIND));
    bridge.client().close();
    const bool ended = co_await until(
        [&] { return connected(BRIDGE) == "Disconnected" && connected(BEHIND) == "Disconnected"; });
    EXPECT_TRUE(ended);
  };
  rt::block_on([&]() -> rt::awaitable<void> {
    co_await rt::race(manage_task(tx, std::move(rx), devices), work());
  }());
}

// A device behind a bridge is taken only under the serial its bridge listed, and never over a
// live connection of that serial; the check is made when the device would be recorded managed.
TEST_F(Registry, BridgedDevicesAreTakenOnlyUnderTheirListedSerialAndNoOtherLiveConnection) {
  auto other = hct::make_link(false);
  const DeviceInfo usb_nine{"usb-9", "Maker", "Board"};
  const velloc::Uuid usb_id = rt::block_on([&]() -> rt::awaitable<velloc::Uuid> {
    const velloc::Uuid id = *co_await devices->register_observed(usb_nine);
    co_await devices->mark_connecting(id);
    co_await devices->mark_managed(9, usb_nine, id, "usb", {}, other.client);
    co_return id;
  }());

  struct Case {
    const char* what;
    std::uint64_t listed;
    std::uint64_t reports;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"reports another serial",
       7,
       8,
       {"WARN Bridged device reports another serial than its bridge lists, dropped "
        "listed=Str:0000000000000007 reported=Str:0000000000000008"}},
      {"serial connected otherwise",
       9,
       9,
       {"WARN Bridged device has the serial of a device connected otherwise, dropped "
        "serial=Str:0000000000000009"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only for the refusals: a device that is taken gets recorders, which run in spans of their
    // own a little after the test, and must not meet a capture being taken down.
    testing::EventCapture capture({std::string(TARGET)});
    const DeviceInfo info = bridging::bridged_device_info(c.listed);
    const velloc::Uuid id = *rt::block_on(devices->register_observed(info));
    rt::block_on([&]() -> rt::awaitable<void> {
      HostClient client = connections::sim2::new_device(c.reports);
      auto [tx, rx] = manage_queue();
      ManageData data{info, client, id, c.listed};
      co_await manage_task_inner(std::move(data), devices, tx);
      EXPECT_TRUE(client.is_closed()) << "a dropped device's connection ends";
      const auto live = co_await devices->get_conn(9);
      EXPECT_TRUE(live && !live->is_closed()) << "the other connection stays";
    }());
    EXPECT_EQ(capture.lines(), c.events);
    EXPECT_EQ(observed_state(id), "Disconnected");
    EXPECT_EQ(connected(c.reports), c.reports == 9 ? "Connected" : "absent");
  }
  EXPECT_EQ(devices->get_device(Serial64::from_u64(9))->info, usb_nine);
  EXPECT_EQ(observed_state(usb_id), "ManagedConnected");

  // Once the other connection has ended, the bridged device is taken.
  rt::block_on([&]() -> rt::awaitable<void> {
    co_await devices->mark_disconnected(9, usb_id);
    const DeviceInfo info = bridging::bridged_device_info(9);
    const velloc::Uuid id = *co_await devices->register_observed(info);
    HostClient client = connections::sim2::new_device(9);
    auto [tx, rx] = manage_queue();
    ManageData data{info, client, id, 9};
    auto managed = rt::spawn(manage_task_inner(std::move(data), devices, tx));
    const bool taken = co_await until([&] { return observed_state(id) == "ManagedConnected"; });
    EXPECT_TRUE(taken);
    client.close();
    co_await managed.join();
    EXPECT_EQ(connected(9), "Disconnected");
  }());
  other.client.close();
  hct::keep_alive(std::move(other));
}

}  // namespace
}  // namespace tarnwick::concierge
