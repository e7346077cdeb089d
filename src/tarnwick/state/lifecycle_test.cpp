/*
 * Drives device records and live connections through their transitions against a real database in
 * a temporary directory, and checks three views after a change: the observed record by id, the
 * device record by serial, and the client held for that serial. The fixture's helpers block on the
 * asynchronous operations, so a test reads as a plain sequence; the tests about waiting instead
 * halt the database's writes, start an operation into the halt and look at the registry meanwhile.
 * Order matters throughout: an id must be Observed before it is marked connecting, or the process
 * stops. The last part checks default device names computed from serials.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "tarnwick/state/device_name.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_testing.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/uuid7.h"
#include "testkit/files.h"
#include "testkit/watchdog.h"

namespace tarnwick::state {
namespace {

using namespace std::chrono_literals;

namespace os = state_types::observed_state;
using state_types::ObservedDevice;
using state_types::ObservedState;
using testkit::TempDir;

// Only the client half of the returned pair is kept. Copies of a client share their closed state,
// which the tests use to tell which client the map holds.
HostClient new_client() {
  return HostClient::new_manual_priv(velloc_rpc::host_client::HostClientOptions{}).first;
}

// The key is the same in each report, so two reports differ by their path alone.
velloc_rpc::host_client::SchemaReport report_with_topic(std::string path) {
  velloc_rpc::host_client::SchemaReport r;
  r.topics_out.push_back({std::move(path), velloc_schema::key::Key::from_u64(1), {}});
  return r;
}

class Lifecycle : public ::testing::Test {
 protected:
  // Declared before the registry: members are destroyed in reverse order, so the fixture lets go
  // of the database before its directory goes.
  TempDir dir;
  std::shared_ptr<Devices> devices =
      Devices::open(dir.path() / "db", config::StorageLimits{}, config::BridgePolicy{});

  // Reads the committed record. "absent" stands for no record, so one string comparison covers
  // both presence and state.
  std::string observed_state(const velloc::Uuid& id) {
    auto d = devices->tables().observed.get(id);
    return d ? std::string(state_types::debug_name(d->state)) : "absent";
  }
  std::string connected(std::uint64_t serial) {
    auto d = devices->get_device(Serial64::from_u64(serial));
    return d ? std::string(debug_name(d->connected)) : "absent";
  }
  std::optional<HostClient> conn(std::uint64_t serial) {
    return rt::block_on(devices->get_conn(serial));
  }
  // The client is copied into mark_managed, so the caller's own copy stays usable for closing or
  // checking later.
  void managed(std::uint64_t serial, const DeviceInfo& info, const velloc::Uuid& id,
               const HostClient& client, std::string name = "name",
               velloc_rpc::host_client::SchemaReport schema = {}) {
    rt::block_on(
        devices->mark_managed(serial, info, id, std::move(name), std::move(schema), client));
  }
  void disconnected(std::optional<std::uint64_t> serial, const velloc::Uuid& id) {
    rt::block_on(devices->mark_disconnected(serial, id));
  }
  // Writes the record directly, past register_observed and its checks, so a test can begin from a
  // state without the transitions that lead there.
  void put_observed(const velloc::Uuid& id, const DeviceInfo& info, ObservedState state) {
    RegistryTx write(devices->keyspace());
    devices->tables().observed.insert(write.tx(), id, ObservedDevice{info, std::move(state)});
    std::move(write).commit();
  }
};

// The steps share one registry and run in order, each starting from what the one before left.
// After "USB open failed" the loop registers the device again, which returns it to Observed;
// without that, the "connecting" step would stop the process. Reordering steps or changing a
// registrable flag therefore affects those that follow.
TEST_F(Lifecycle, TransitionsOfOneDevice) {
  const DeviceInfo info{"sn", "maker", "thing"};
  const HostClient client = new_client();
  std::optional<velloc::Uuid> id = rt::block_on(devices->register_observed(info));
  ASSERT_TRUE(id);
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string observed;
    // The connection state in serial 7's device record, "absent" until the first managed step
    // writes one. A failed open or setup passes no serial and so creates none.
    std::string device;
    bool live;
    bool registrable;  // whether register_observed would hand out the id now
  };
  const Step steps[] = {
      {"registered", [] {}, "Observed", "absent", false, false},
      {"USB open failed", [&] { disconnected(std::nullopt, *id); }, "Disconnected", "absent", false,
       true},
      {"connecting", [&] { rt::block_on(devices->mark_connecting(*id)); }, "Connecting", "absent",
       false, false},
      {"setup failed", [&] { disconnected(std::nullopt, *id); }, "Disconnected", "absent", false,
       true},
      {"connecting again", [&] { rt::block_on(devices->mark_connecting(*id)); }, "Connecting",
       "absent", false, false},
      {"managed", [&] { managed(7, info, *id, client); }, "ManagedConnected", "Connected", true,
       false},
      {"connection ended", [&] { disconnected(7, *id); }, "Disconnected", "Disconnected", false,
       true},
      {"managed again",
       [&] {
         rt::block_on(devices->mark_connecting(*id));
         managed(7, info, *id, client);
       },
       "ManagedConnected", "Connected", true, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(observed_state(*id), s.observed);
    EXPECT_EQ(connected(7), s.device);
    EXPECT_EQ(conn(7).has_value(), s.live);
    if (s.registrable) {
      // Registering again hands out the same id; it is Observed until the next step moves it.
      EXPECT_EQ(rt::block_on(devices->register_observed(info)), id);
      EXPECT_EQ(observed_state(*id), "Observed");
    } else {
      const std::string before = observed_state(*id);
      // An id that is Observed, Connecting or ManagedConnected is in use, so registration answers
      // nullopt and leaves the record as it was.
      EXPECT_EQ(rt::block_on(devices->register_observed(info)), std::nullopt);
      EXPECT_EQ(observed_state(*id), before) << "a refusal writes nothing";
    }
  }
  EXPECT_EQ(devices->tables().observed.all().size(), 1u) << "one record per DeviceInfo";
}

TEST_F(Lifecycle, RegistrationMatchesAllThreeStringsAndHonoursIgnored) {
  // A match compares the whole DeviceInfo: "a" in the first place and "a" in the second are two
  // devices, and one with no strings is a device of its own.
  const DeviceInfo none{}, some{"a", {}, {}}, other{{}, "a", {}};
  auto first = rt::block_on(devices->register_observed(none));
  ASSERT_TRUE(first);
  EXPECT_FALSE(rt::block_on(devices->register_observed(none)));
  auto second = rt::block_on(devices->register_observed(some));
  auto third = rt::block_on(devices->register_observed(other));
  ASSERT_TRUE(second && third);
  EXPECT_NE(*first, *second);
  EXPECT_NE(*second, *third);

  const DeviceInfo later{"later", {}, {}}, past{"past", {}, {}};
  const velloc::Uuid later_id = new_uuid_v7(), past_id = new_uuid_v7();
  put_observed(later_id, later, os::Ignored{*velloc::parse_rfc3339("9999-01-01T00:00:00Z")});
  // With its offset this is 2000-12-31T23:00:00Z, long past, so the ignore has run out and
  // registration reuses the stored id. The year 9999 above has not come, so that one is refused.
  put_observed(past_id, past, os::Ignored{*velloc::parse_rfc3339("2001-01-01T00:00:00+01:00")});
  EXPECT_EQ(rt::block_on(devices->register_observed(later)), std::nullopt);
  EXPECT_EQ(observed_state(later_id), "Ignored");
  EXPECT_EQ(rt::block_on(devices->register_observed(past)), past_id);
  EXPECT_EQ(observed_state(past_id), "Observed");
}

TEST_F(Lifecycle, AKnownDeviceKeepsItsStringsAndTabButTakesTheNameAndSchemaGiven) {
  const DeviceInfo first_info{"one", {}, {}}, second_info{"two", {}, {}};
  auto a = rt::block_on(devices->register_observed(first_info));
  rt::block_on(devices->mark_connecting(*a));
  managed(9, first_info, *a, new_client(), "OLD", report_with_topic("x"));
  auto d = devices->get_device(Serial64::from_u64(9));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->menu_state, state_types::MenuState::Info);
  EXPECT_EQ(d->serial, 9u);
  // A fresh record starts on Info, so the tab is moved to Logs and stored; only then does finding
  // Logs at the end prove that the old record was kept.
  d->menu_state = state_types::MenuState::Logs;
  {
    RegistryTx write(devices->keyspace());
    devices->tables().devices.insert(write.tx(), Serial64::from_u64(9), *d);
    std::move(write).commit();
  }
  disconnected(9, *a);

  // Other USB strings give a second observed record, but the device record is found by serial 9.
  // It therefore keeps the first strings while taking the new name and schema.
  auto b = rt::block_on(devices->register_observed(second_info));
  rt::block_on(devices->mark_connecting(*b));
  managed(9, second_info, *b, new_client(), "NEW", report_with_topic("y"));
  d = devices->get_device(Serial64::from_u64(9));
  EXPECT_EQ(d->info, first_info);
  EXPECT_EQ(d->name, "NEW");
  EXPECT_EQ(d->schema, report_with_topic("y"));
  EXPECT_EQ(d->menu_state, state_types::MenuState::Logs);
  EXPECT_EQ(devices->tables().observed.get(*b)->info, second_info);
}

TEST_F(Lifecycle, TheEndOfAReplacedConnectionLeavesTheNewerOneAlone) {
  const DeviceInfo usb{"usb", {}, {}}, bridged{"bridged", {}, {}};
  HostClient old_client = new_client(), new_client_ = new_client();
  auto a = rt::block_on(devices->register_observed(usb));
  auto b = rt::block_on(devices->register_observed(bridged));
  rt::block_on(devices->mark_connecting(*a));
  rt::block_on(devices->mark_connecting(*b));
  managed(3, usb, *a, old_client);
  // mark_managed replaces the held entry even though the old client is still open; the entry now
  // carries the second observed id.
  managed(3, bridged, *b, new_client_);

  // The entry for serial 3 names the second id, so this end changes the first observed record
  // alone and leaves the device record and the map untouched.
  disconnected(3, *a);
  EXPECT_EQ(observed_state(*a), "Disconnected");
  EXPECT_EQ(connected(3), "Connected");
  std::optional<HostClient> live = conn(3);
  ASSERT_TRUE(live);
  live->close();
  EXPECT_TRUE(new_client_.is_closed()) << "the map still holds the newer client";
  EXPECT_FALSE(old_client.is_closed());

  // The client was closed above, yet its entry stays in the map until the end of its own
  // connection is recorded. The ids match this time, so the record turns Disconnected and the
  // entry goes.
  disconnected(3, *b);
  EXPECT_EQ(connected(3), "Disconnected");
  EXPECT_FALSE(conn(3));
}

// A device's connect or disconnect that waits on the database (its writes halted after the
// operation began: the write buffer ran over meanwhile) holds up no other device: another's live
// client is found meanwhile, and so is the waiting device's as it was before. The change shows
// once it is committed. One device, serial 7, goes through each operation in turn.
TEST_F(Lifecycle, AConnectOrDisconnectWaitingOnTheDatabaseHoldsUpNoOtherDevice) {
  // The time allows for looks that run to their limit: three steps with two looks of up to 10 s
  // each make 60 s, well inside the 180 s.
  testkit::Watchdog watchdog("a lifecycle operation held up by a halted database", 180s);
  const DeviceInfo other{"other", {}, {}}, first{"first", {}, {}}, second{"second", {}, {}};
  const auto other_id = rt::block_on(devices->register_observed(other));
  rt::block_on(devices->mark_connecting(*other_id));
  managed(8, other, *other_id, new_client());
  const auto first_id = rt::block_on(devices->register_observed(first));
  const auto second_id = rt::block_on(devices->register_observed(second));
  rt::block_on(devices->mark_connecting(*first_id));
  rt::block_on(devices->mark_connecting(*second_id));

  // Whether the serial has a live client, unless the look does not end within a bound far past
  // any look's time.
  auto live_soon = [&](std::uint64_t serial) -> std::optional<bool> {
    // Index 0 is the look, index 1 the sleep. A look that times out gives nullopt, which equals
    // neither expected true nor expected false, so it cannot pass for "no client".
    auto r = rt::block_on(rt::race(devices->get_conn(serial), rt::sleep(10s)));
    if (r.index() != 0) return std::nullopt;
    return std::get<0>(r).has_value();
  };
  // Named arguments, moved: g++ 12 may destroy a temporary passed to a coroutine twice.
  auto connect = [&](const DeviceInfo& info, const velloc::Uuid& id) {
    std::string name = "name";
    velloc_rpc::host_client::SchemaReport schema;
    HostClient client = new_client();
    // The arguments are moved or copied into mark_managed's own parameters, so the returned
    // awaitable does not refer to this lambda's locals once it has returned.
    return devices->mark_managed(7, info, id, std::move(name), std::move(schema),
                                 std::move(client));
  };
  // A coroutine, unlike connect, because it must look at the bool and still give the void
  // awaitable the steps share. It takes its parameters by value so that they live in its frame
  // while it is suspended.
  auto connect_unless_live = [&](DeviceInfo info, velloc::Uuid id) -> rt::awaitable<void> {
    std::string name = "name";
    velloc_rpc::host_client::SchemaReport schema;
    HostClient client = new_client();
    const bool taken = co_await devices->mark_managed_unless_live(
        7, std::move(info), id, std::move(name), std::move(schema), std::move(client));
    // The disconnect step before this one removed serial 7's entry, so no live client stands in
    // the way.
    EXPECT_TRUE(taken);
  };
  struct Step {
    const char* what;
    std::function<rt::awaitable<void>()> op;
    // What serial 7's record must still say while the step waits, which is what the previous step
    // committed.
    const char* record_before;
    bool live_after;
  };
  const Step steps[] = {
      {"connect", [&] { return connect(first, *first_id); }, "absent", true},
      {"disconnect", [&] { return devices->mark_disconnected(7, *first_id); }, "Connected", false},
      {"connect unless live", [&] { return connect_unless_live(second, *second_id); },
       "Disconnected", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Each step flips whether serial 7 has a client, so the state before is the opposite of the
    // state after. A new step must keep that alternation.
    const bool live_before = !step.live_after;
    registry_testing::HaltedWrites halt(*devices);
    rt::JoinHandle<void> op = registry_testing::start_into_halt(*devices, halt, step.op());
    EXPECT_EQ(live_soon(8), std::optional(true)) << "another device's client";
    // The map is changed only after the commit: a connect that waits shows no client yet, and a
    // disconnect that waits still shows the old one.
    EXPECT_EQ(live_soon(7), std::optional(live_before)) << "its own, before the change";
    EXPECT_EQ(connected(7), step.record_before);
    // Shows that the looks above were made while the operation was still waiting; had it finished,
    // they would prove nothing about waiting.
    EXPECT_FALSE(op.is_finished());
    // Must come before the join, which would otherwise wait for a commit that cannot go on.
    halt.release();
    rt::block_on(op.join());
    EXPECT_EQ(conn(7).has_value(), step.live_after);
    EXPECT_EQ(connected(7), step.live_after ? "Connected" : "Disconnected");
  }
}

// The end of a connection that waits on the database, and the next connection of the same serial
// made meanwhile (the device came back under other USB strings): the serial's operations take
// turns, so the end is recorded whole first and the newer connection stays live and Connected.
TEST_F(Lifecycle, TheEndOfAConnectionWaitingOnTheDatabaseGoesBeforeTheNextOne) {
  testkit::Watchdog watchdog("a lifecycle operation held up by a halted database", 60s);
  const DeviceInfo usb{"usb", {}, {}}, bridged{"bridged", {}, {}};
  const auto a = rt::block_on(devices->register_observed(usb));
  const auto b = rt::block_on(devices->register_observed(bridged));
  rt::block_on(devices->mark_connecting(*a));
  rt::block_on(devices->mark_connecting(*b));
  HostClient old_client = new_client(), next_client = new_client();
  managed(3, usb, *a, old_client);
  // Closed first, as an ended connection's client would be, so that the last check can tell it
  // from the newer, open one.
  old_client.close();

  registry_testing::HaltedWrites halt(*devices);
  rt::JoinHandle<void> end =
      registry_testing::start_into_halt(*devices, halt, devices->mark_disconnected(3, *a));
  std::string name = "name";
  velloc_rpc::host_client::SchemaReport schema;
  // This connect needs the serial's turn, which the waiting end holds. Without turns, the end,
  // having already found its own entry current, could mark the newer connection's record
  // Disconnected and erase its client.
  rt::JoinHandle<void> next = rt::spawn(
      devices->mark_managed(3, bridged, *b, std::move(name), std::move(schema), next_client));
  halt.release();
  rt::block_on(end.join());
  rt::block_on(next.join());
  EXPECT_EQ(observed_state(*a), "Disconnected");
  EXPECT_EQ(observed_state(*b), "ManagedConnected");
  EXPECT_EQ(connected(3), "Connected");
  std::optional<HostClient> live = conn(3);
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->is_closed()) << "the newer client, not the ended one";
}

TEST_F(Lifecycle, ADeviceRecordDroppedByTheTableLimitIsSkippedOrMadeAfresh) {
  const DeviceInfo info{"sn", {}, {}};
  auto drop_record = [&] {
    RegistryTx write(devices->keyspace());
    // The key is serial 4 as eight big-endian bytes. The length is given because the string would
    // otherwise end at its first zero byte.
    write.tx().remove(devices->tables().devices.partition(),
                      std::string_view("\0\0\0\0\0\0\0\x04", 8));
    std::move(write).commit();
  };
  auto id = rt::block_on(devices->register_observed(info));
  rt::block_on(devices->mark_connecting(*id));
  managed(4, info, *id, new_client());
  drop_record();
  // The connection is still the current one but its record is gone: the end does not create a
  // record, yet still drops the client and marks the observed record.
  disconnected(4, *id);
  EXPECT_EQ(connected(4), "absent");
  EXPECT_FALSE(conn(4));
  EXPECT_EQ(observed_state(*id), "Disconnected");

  // The same strings match the existing Disconnected record, so the id stays valid and is Observed
  // again, as mark_connecting needs.
  rt::block_on(devices->register_observed(info));
  rt::block_on(devices->mark_connecting(*id));
  managed(4, info, *id, new_client(), "fresh");
  EXPECT_EQ(connected(4), "Connected");
  EXPECT_EQ(devices->get_device(Serial64::from_u64(4))->name, "fresh");
}

using LifecycleDeathTest = Lifecycle;

TEST_F(LifecycleDeathTest, ConnectingFromAnyStateButObservedIsABrokenInvariant) {
  // This style runs the test binary anew for the child instead of going on from a bare fork, which
  // is unreliable in a process with threads. The child makes its own id, so the expected message
  // leaves the id out.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const velloc::Uuid id = new_uuid_v7();
  put_observed(id, DeviceInfo{}, os::ManagedConnected{});
  EXPECT_EXIT(rt::block_on(devices->mark_connecting(id)), testing::ExitedWithCode(101),
              "is ManagedConnected, not Observed");
}

// Unpacks a table entry of six 5-bit codes, the first in the highest place: the shifts run 25, 20,
// 15, 10, 5, 0 and the top two bits are unused. Codes 0 to 25 are A to Z, so 12 gives M; a higher
// code gives a space.
std::string word(std::size_t entry) {
  std::string w;
  for (int i = 0; i < 6; ++i) {
    const std::uint32_t code = (DEVICE_NAME_WORDS[entry] >> (25 - 5 * i)) & 0x1F;
    w += code < 26 ? static_cast<char>('A' + code) : ' ';
  }
  return w;
}

// Covers both ends of the serial's range. The cases name table entries and spell them through
// word().
TEST(DefaultDeviceName, WordEntryAndOctalDigitsFromTheSerial) {
  struct Case {
    std::uint64_t serial;
    std::size_t entry;
    const char* digits;
  };
  for (const Case& c :
       {Case{0, 132, "352"}, Case{1, 196, "054"}, Case{0xFFFFFFFFFFFFFFFF, 243, "146"}}) {
    EXPECT_EQ(default_device_name(c.serial), word(c.entry) + "-" + c.digits) << c.serial;
  }
  // Spelled out in full, so that a mistake shared by the table and word() does not go unseen.
  EXPECT_EQ(default_device_name(0), "MAGNET-352");
  EXPECT_EQ(default_device_name(0x100), "TOPAZ -163") << "a word's spaces stay in the name";
}

}  // namespace
}  // namespace tarnwick::state
