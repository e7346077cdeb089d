/*
 * Checks the registry against a real database in a temporary folder: what opening it stores,
 * clears and refuses, what the log, topic, endpoint and trace queries give back, and how the
 * device lists treat whole and damaged records. Rows go in through the calls of Devices, or
 * through a RegistryTx of the test's own where a state is needed that those calls would not write,
 * such as cut-off bytes; they come back through the queries or a raw read. Where the registry is
 * meant to stop the process, the stop runs in a child process that must end with code 101 and a
 * given message. Trace records are queued, so the tests that read them flush first.
 */
#include "tarnwick/state/devices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fsio/testing.h"
#include "rt/task.h"
#include "tarnwick/state/registry_testing.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/uuid7.h"
#include "tarnwick/state/uuid7_testing.h"
#include "tarnwick/tracing/db_layer.h"
#include "testkit/files.h"
#include "trace/testing.h"
#include "trace/trace.h"

namespace tarnwick::state {
namespace {

constexpr std::string_view TRACE_TARGET = "tarnwick::state::test";

using accessor::PartitionData;
using accessor::PartitionDataSet;
using testkit::TempDir;
using velloc_schema::key::Key;
using velloc_schema::schema::owned::OwnedNamedType;

using registry_testing::open_in;

using uuid7_testing::id_at;

// The schema of T in its owned form, which is what PartitionData holds; with it a test can swap a
// table's key or value type, or print the text that a report should contain.
template <class T>
OwnedNamedType schema_of() {
  return OwnedNamedType::from(velloc_schema::schema::named_type_of<T>());
}

// Writes a device record straight into the table, replacing one of the same serial. It goes round
// the lifecycle calls, so a record made Connected here has no live client in the connection map.
void put_device(const Devices& devices, std::uint64_t serial, ConnectionState connected,
                std::string name = "dev") {
  DeviceState d;
  d.serial = serial;
  d.name = std::move(name);
  d.connected = connected;
  d.menu_state = state_types::MenuState::Topics;
  RegistryTx write(devices.keyspace());
  devices.tables().devices.insert(write.tx(), Serial64::from_u64(serial), d);
  std::move(write).commit();
}

// The first registry lives in a block of its own: the database locks its folder, so it must be
// closed before the second open of the same folder, which would otherwise stop the process.
TEST(RegistryOpen, StoresTheSchemasOnceAndClearsWhatTheLastRunLeft) {
  TempDir dir;
  {
    auto devices = open_in(dir);
    auto records = devices->tables().metadata.all();
    ASSERT_EQ(records.size(), 1u);
    std::vector<std::string> names;
    for (const PartitionData& e : records[0].second) names.push_back(e.name);
    // The order matters as well as the names: the tests below reach the logs table as entry 2 of
    // this set.
    EXPECT_EQ(names, (std::vector<std::string>{"observed", "devices", "logs", "topics", "topics_in",
                                               "endpoints", "tracing", "certificates"}));
    EXPECT_EQ(records[0].second[2].val_schema_key,
              velloc_schema::key::key_for<std::string>("logs"));
    put_device(*devices, 1, ConnectionState::Connected, "kept");
    put_device(*devices, 2, ConnectionState::Disconnected);
    // Leaves an observed device in the middle of its setup, as a run that ended early would; the
    // next open has to remove it.
    RegistryTx write(devices->keyspace());
    devices->tables().observed.insert(
        write.tx(), new_uuid_v7(),
        state_types::ObservedDevice{{"s", {}, {}}, state_types::observed_state::Connecting{}});
    std::move(write).commit();
  }
  auto devices = open_in(dir);
  EXPECT_EQ(devices->tables().metadata.all().size(), 1u) << "an unchanged build adds no record";
  EXPECT_TRUE(devices->tables().observed.all().empty());
  auto one = devices->get_device(Serial64::from_u64(1));
  ASSERT_TRUE(one);
  // The reset at open changes the connection state alone and writes the record back, so name and
  // menu state must come through as they were stored.
  EXPECT_EQ(one->connected, ConnectionState::Disconnected);
  EXPECT_EQ(one->name, "kept");
  EXPECT_EQ(one->menu_state, state_types::MenuState::Topics);
  EXPECT_EQ(devices->get_device(Serial64::from_u64(2))->connected, ConnectionState::Disconnected);
}

// Calls the check directly with an altered table set in place of a rebuilt program. Going through
// Devices::open would stop the process on a difference and leave no report to compare.
TEST(RegistryOpen, SchemaCheckReportsChangedRemovedAndAddedTables) {
  const std::string string_text = to_string(schema_of<std::string>());
  const std::string u32_text = to_string(schema_of<std::uint32_t>());
  PartitionData extra{"extra", Key::from_u64(1), Key::from_u64(2), schema_of<std::uint8_t>(),
                      schema_of<std::uint8_t>()};
  // Entry 2 is the logs table. Its value schema and the key computed from that schema change
  // together here, while the case of a changed key type below replaces the schema alone and must
  // be reported too.
  auto logs_as_u32 = [](PartitionDataSet& set) {
    set[2].val_schema = schema_of<std::uint32_t>();
    set[2].val_schema_key = velloc_schema::key::key_for<std::uint32_t>("logs");
  };
  struct Case {
    const char* what;
    std::function<void(PartitionDataSet&)> change;
    std::string report;
    std::vector<std::string> added;
    bool differences;
  };
  const std::string certificates_text = to_string(schema_of<state_types::Certificates>());
  const std::string uuid_text = to_string(schema_of<velloc::Uuid>());
  const Case cases[] = {
      {"unchanged", [](PartitionDataSet&) {}, "", {}, false},
      {"a table added", [&](PartitionDataSet& s) { s.push_back(extra); }, "", {"extra"}, false},
      {"a value type changed",
       logs_as_u32,
       "We need a conversion for logs\n  - V: " + string_text + "\n  + V: " + u32_text + "\n",
       {},
       true},
      {"a key type changed",
       [](PartitionDataSet& s) { s[2].key_schema = schema_of<std::uint32_t>(); },
       "We need a conversion for logs\n  - K: " + to_string(schema_of<state_types::LogKey>()) +
           "\n  + K: " + u32_text + "\n",
       {},
       true},
      {"a table removed",
       [](PartitionDataSet& s) { s.pop_back(); },
       "Pure subtraction for certificates\n  - K: " + uuid_text + "\n  - V: " + certificates_text +
           "\n",
       {},
       true},
      {"one changed, one added",
       [&](PartitionDataSet& s) {
         // The report has to name the changed table only, and the added one comes back in the
         // added list; the difference still wins, so nothing is stored.
         logs_as_u32(s);
         s.push_back(extra);
       },
       "We need a conversion for logs\n  - V: " + string_text + "\n  + V: " + u32_text + "\n",
       {"extra"},
       true},
  };
  // Each case gets a fresh database, because a case that adds a table stores a second record that
  // would become the basis of the next comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto devices = open_in(dir);
    PartitionDataSet current = devices->tables().schema_set();
    c.change(current);
    TableSchemaCheck check =
        check_table_schemas(devices->keyspace(), devices->tables().metadata, current);
    EXPECT_EQ(check.report, c.report);
    std::vector<std::string> added;
    for (const PartitionData& e : check.added) added.push_back(e.name);
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(check.differences, c.differences);
    // Only a build that adds tables stores a new record; a mismatch leaves the database as it was.
    auto records = devices->tables().metadata.all();
    // The condition reads as (nothing added or differences) ? 1 : 2. With \"extra\" alone added
    // there are 2 records; with \"extra\" added and logs changed, differences is true and the
    // count stays 1.
    ASSERT_EQ(records.size(), c.added.empty() || c.differences ? 1u : 2u);
    // The last record is the newest one: the altered set where it was accepted, else the set
    // stored when the database was first opened.
    EXPECT_EQ(records.back().second,
              c.added.empty() || c.differences ? devices->tables().schema_set() : current);
  }
}

// Forges a stored set that disagrees with this build by adding a later record, since the program's
// own tables cannot change between two opens in one test.
TEST(RegistryOpenDeathTest, AChangedTableStopsTheOpenWithMismatch) {
  // In this style the child process starts the test program afresh and runs the test up to the
  // expected exit, instead of going on from a bare fork. The registry has threads of its own, and
  // a fork would copy only the calling one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  {
    auto devices = open_in(dir);
    PartitionDataSet changed = devices->tables().schema_set();
    changed[2].val_schema = schema_of<std::uint32_t>();
    RegistryTx write(devices->keyspace());
    devices->tables().metadata.insert(write.tx(), new_uuid_v7(), changed);
    std::move(write).commit();
  }
  EXPECT_EXIT(open_in(dir), testing::ExitedWithCode(101), "checking the table schemas: Mismatch");
}

TEST(RegistryOpenDeathTest, AStoredSetShorterThanItsCountStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  {
    auto devices = open_in(dir);
    RegistryTx write(devices->keyspace());
    // Goes past the typed insert, which could only write a whole set. The value is the single byte
    // 5, a count of five entries with none behind it, so decoding runs out of bytes; its key is a
    // valid id, so the value alone is at fault.
    write.tx().insert(devices->tables().metadata.partition(),
                      accessor::detail::as_chars(accessor::detail::encode(new_uuid_v7())),
                      std::string_view("\x05", 1));
    std::move(write).commit();
  }
  EXPECT_EXIT(open_in(dir), testing::ExitedWithCode(101), "DeserializeUnexpectedEnd");
}

// Gives each test a new, empty registry. Members are destroyed in reverse order, so devices,
// declared after dir, lets go of the database before the folder object goes; keep that order.
class History : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Devices> devices = open_in(dir);
  const Serial64 five = Serial64::from_u64(5);
};

std::vector<std::string> messages(const std::vector<std::pair<LogKey, std::string>>& rows) {
  std::vector<std::string> out;
  for (const auto& [key, msg] : rows) out.push_back(msg);
  return out;
}

TEST_F(History, LogLinesAreStoredUnderSerialAndId) {
  const LogEntry hi = LogEntry::create("hi");
  rt::block_on(devices->record_log(5, hi));
  rt::block_on(devices->record_log(5, LogEntry::create("")));
  // Spells out the stored key: the serial 5 as 8 big-endian bytes, then 0x10, the length 16 of the
  // id, then the id's 16 bytes, 25 in all. The explicit length 9 is needed because the literal
  // begins with zero bytes, at which a plain C string would end.
  std::string key("\0\0\0\0\0\0\0\x05\x10", 9);
  key.append(hi.id.bytes.begin(), hi.id.bytes.end());
  auto stored = devices->keyspace().read_tx().get(devices->tables().logs.partition(), key);
  ASSERT_TRUE(stored && *stored);
  // A stored line is its length, 2, followed by its text. This fixes the bytes on disk, so a
  // change of encoding that would no longer read older databases fails here.
  EXPECT_EQ((*stored)->view(), "\x02hi");
  auto rows = devices->most_recent_logs(five, 5);
  ASSERT_EQ(rows.size(), 2u);
  // The empty line was recorded second and its id is the later one, so newest first puts it in row
  // 0.
  EXPECT_EQ(rows[0].second, "") << "an empty line is kept";
  EXPECT_EQ(rows[1].first, (LogKey{five, hi.id}));
}

TEST_F(History, NewestAndAnchoredLogQueries) {
  const velloc::Uuid a = id_at(1000), b = id_at(2000, 1), c = id_at(3000);
  struct Line {
    std::uint64_t serial;
    velloc::Uuid id;
    const char* msg;
  };
  // Serials 4 and 6 are the neighbours of 5 in key order, and their times fall inside the range of
  // a to c. A query that ran over the edge of its device's rows, or went by time alone, would
  // return \"other\".
  for (const Line& l : {Line{5, a, "a"}, Line{5, b, "b"}, Line{5, c, "c"},
                        Line{4, id_at(2500), "other"}, Line{6, id_at(1500), "other"}}) {
    rt::block_on(devices->record_log(l.serial, LogEntry{l.msg, l.id}));
  }
  using V = std::vector<std::string>;
  // No line of device 5 has this id. It sorts after b (2000 ms) and before c (3000 ms), so it
  // splits the lines into a and b before it and c after it.
  const velloc::Uuid between = id_at(2500);
  struct Case {
    const char* what;
    std::vector<std::pair<LogKey, std::string>> rows;
    V expected;
  };
  // The queries run while this table is built. For the instant 2000 the bound is that millisecond
  // followed by ten zero bytes, which sorts just below b's id: After gives b and c, Before gives a
  // alone. A limit keeps the lines nearest the anchor, so After 0 with 2 gives a and b, and Before
  // 9999 with 2 gives c and b.
  const Case cases[] = {
      {"newest 2", devices->most_recent_logs(five, 2), V{"c", "b"}},
      {"newest, more than stored", devices->most_recent_logs(five, 1000000000), V{"c", "b", "a"}},
      {"newest 0", devices->most_recent_logs(five, 0), V{}},
      {"unknown device", devices->most_recent_logs(Serial64::from_u64(7), 3), V{}},
      {"before a stored id", devices->anchored_logs(five, b, Direction::Before, 10), V{"a"}},
      {"after a stored id", devices->anchored_logs(five, b, Direction::After, 10), V{"c"}},
      {"before an id between", devices->anchored_logs(five, between, Direction::Before, 10),
       V{"b", "a"}},
      {"after an id between", devices->anchored_logs(five, between, Direction::After, 10), V{"c"}},
      {"after a millisecond", devices->anchored_logs(five, UnixMsTs{2000}, Direction::After, 10),
       V{"b", "c"}},
      {"before a millisecond", devices->anchored_logs(five, UnixMsTs{2000}, Direction::Before, 10),
       V{"a"}},
      {"after, limited", devices->anchored_logs(five, UnixMsTs{0}, Direction::After, 2),
       V{"a", "b"}},
      {"before, limited", devices->anchored_logs(five, UnixMsTs{9999}, Direction::Before, 2),
       V{"c", "b"}},
      {"count 0", devices->anchored_logs(five, b, Direction::Before, 0), V{}},
      {"device without logs", devices->anchored_logs(Serial64::from_u64(7), b, Direction::After, 5),
       V{}},
      // Instants past the 48 bits of an id's time field stand for its last millisecond instead
      // of wrapping round to the epoch.
      {"before 2^48 ms", devices->anchored_logs(five, UnixMsTs{1ull << 48}, Direction::Before, 10),
       V{"c", "b", "a"}},
      {"after 2^48 ms", devices->anchored_logs(five, UnixMsTs{1ull << 48}, Direction::After, 10),
       V{}},
      {"before the largest instant",
       devices->anchored_logs(five, UnixMsTs{~0ull}, Direction::Before, 10), V{"c", "b", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(messages(c.rows), c.expected) << c.what;
}

TEST(AnchorBound, InstantsSaturateAtTheTimeFieldsLastMillisecond) {
  const auto bound = [](std::uint64_t ms) { return anchor_bound(UnixMsTs{ms}).to_string(); };
  EXPECT_EQ(bound(0), "00000000-0000-0000-0000-000000000000");
  // The instant's six bytes fill the first six bytes of the id, highest first, and the other ten
  // stay zero.
  EXPECT_EQ(bound(0x0123456789AB), "01234567-89ab-0000-0000-000000000000");
  EXPECT_EQ(bound(MAX_ID_MS), "ffffffff-ffff-0000-0000-000000000000");
  // MAX_ID_MS + 1 is 2^48, whose low 48 bits are all zero: cut off instead of clamped, it would
  // give the bound of the epoch, and Before would find nothing.
  EXPECT_EQ(bound(MAX_ID_MS + 1), "ffffffff-ffff-0000-0000-000000000000");
  EXPECT_EQ(bound(~0ull), "ffffffff-ffff-0000-0000-000000000000");
  velloc::Uuid id;
  // An even pattern in all 16 bytes shows a change to any part of the id, also to the ten bytes
  // that an instant would set to zero.
  id.bytes.fill(0xAB);
  EXPECT_EQ(anchor_bound(id), id) << "an id anchor is used unchanged";
}

TEST_F(History, TopicsByPathAndKeyAndTheOtherHistoryTables) {
  using velloc_rpc::host_client::TopicReport;
  const Key k1 = Key::from_u64(1), k2 = Key::from_u64(2);
  // The topics differ from \"a/b\" under k1 in one part each: a path that merely begins with the
  // same text, and the same path under another schema key. Neither may show up in the results of
  // the first.
  const TopicReport ab{"a/b", k1, {}}, abc{"a/bc", k1, {}}, ab2{"a/b", k2, {}};
  // Each message gets an id one millisecond after the one before, so the order of ids, and with it
  // newest first, is the order of the calls.
  std::uint64_t ms = 1000;
  auto out = [&](const TopicReport& t, Bytes body) {
    rt::block_on(devices->record_topic_out(5, id_at(ms++), t, std::move(body)));
  };
  out(ab, {1});
  out(abc, {2});
  out(ab2, {3});
  out(ab, {4});
  out(ab, {});
  // The same topic from another device, and one sent towards the device: the first must stay out
  // of the results for serial 5, the second belongs in topics_in only.
  rt::block_on(devices->record_topic_out(6, id_at(ms++), ab, {6}));
  rt::block_on(devices->record_topic_in(5, id_at(ms++), ab, {7}));

  auto bodies = [&](std::string path, Key key, std::size_t count) {
    std::vector<Bytes> out;
    for (auto& [k, body] : devices->most_recent_topics_out_by_path_key(five, path, key, count)) {
      EXPECT_EQ(k.path, path);
      out.push_back(body);
    }
    return out;
  };
  using V = std::vector<Bytes>;
  // The bodies {1}, {4} and {} were stored under this path and key at 1000, 1003 and 1004 ms,
  // hence this order. The empty body counts as a message like the others.
  EXPECT_EQ(bodies("a/b", k1, 10), (V{{}, {4}, {1}}));
  EXPECT_EQ(bodies("a/b", k1, 2), (V{{}, {4}}));
  EXPECT_EQ(bodies("a/bc", k1, 10), (V{{2}}));
  EXPECT_EQ(bodies("a/b", k2, 10), (V{{3}}));
  // \"a\" is the beginning of stored paths but not a path itself, so it must match nothing.
  EXPECT_EQ(bodies("a", k1, 10), V{});
  EXPECT_EQ(bodies("a/b", k1, 0), V{});

  auto in = devices->most_recent_history(devices->tables().topics_in, five, 10);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].second, Bytes{7});
  // The five messages that serial 5 published, over all paths and keys; asking for 100 gives just
  // those.
  EXPECT_EQ(devices->most_recent_history(devices->tables().topics, five, 100).size(), 5u);

  const velloc::Uuid pair = new_uuid_v7();
  // Two calls with equal arguments. Each row gets a msg_id of its own, without which the second
  // would have the same key and overwrite the first.
  rt::block_on(devices->record_endpoint(5, pair, "ep", k2, 9, {1, 2}));
  rt::block_on(devices->record_endpoint(5, pair, "ep", k2, 9, {1, 2}));
  auto rows = devices->most_recent_history(devices->tables().endpoints, five, 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].first.msg_id, rows[1].first.msg_id);
  // Makes the one expected difference equal, so that comparing the rows then covers the rest of
  // key and body.
  rows[0].first.msg_id = rows[1].first.msg_id;
  EXPECT_EQ(rows[0], rows[1]) << "two rows that differ only in msg_id";
  EXPECT_EQ(rows[0].first.path, "ep");
  EXPECT_EQ(rows[0].first.seq_no, 9u);
}

TEST_F(History, DevicesListBySerial) {
  // Stored in descending order, and chosen to show the byte order of the keys: big-endian, 0x00FF
  // sorts before 0x0100, while little-endian keys would list 0x0100 first.
  put_device(*devices, 0x0100, ConnectionState::Disconnected);
  put_device(*devices, 0xFF, ConnectionState::Connected);
  auto all = devices->all_devices();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first.to_u64(), 0xFFu);
  EXPECT_EQ(all[1].second.serial, 0x0100u);
  EXPECT_TRUE(devices->get_device(Serial64::from_u64(0xFF)));
  EXPECT_FALSE(devices->get_device(Serial64::from_u64(0xFE)));
}

// The device list reads each record only as far as the connection state: the schema report after
// it is never decoded, so a record whose report would not decode still lists.
TEST_F(History, DeviceListReadsOnlyTheHeadOfEachRecord) {
  DeviceState full;
  full.serial = 7;
  full.name = "  NAMED-7";
  full.connected = ConnectionState::Connected;
  full.info.usb_product = "Product";
  full.schema.endpoints.push_back(
      {"a/b", Key::from_u64(1), OwnedNamedType{}, Key::from_u64(2), OwnedNamedType{}});
  {
    RegistryTx write(devices->keyspace());
    devices->tables().devices.insert(write.tx(), Serial64::from_u64(7), full);
    std::move(write).commit();
  }
  put_device(*devices, 3, ConnectionState::Disconnected);
  // A record whose head is whole but whose schema report is cut off: all_devices would stop the
  // process on it; the list reads it.
  DeviceHead head{{}, 9, "HEAD-ONLY", ConnectionState::Connected};
  // The head's fields come first in a device record, so the encoded head is a valid beginning of
  // one, and whatever is appended to it stands where the schema report would be.
  std::vector<std::uint8_t> bytes = accessor::detail::encode(head);
  bytes.push_back(0xFF);  // the start of a schema report that never comes
  {
    RegistryTx write(devices->keyspace());
    const auto key = accessor::detail::encode(Serial64::from_u64(9));
    // Written as raw bytes, since the typed insert takes a whole DeviceState and could not store
    // half of one.
    write.tx().insert(devices->tables().devices.partition(), accessor::detail::as_chars(key),
                      accessor::detail::as_chars(bytes));
    std::move(write).commit();
  }
  // Called without an argument, so with the tail Unread; with Checked, record 9 would stop the
  // process.
  const auto list = devices->device_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].first.to_u64(), 3u);
  EXPECT_EQ(list[0].second.connected, ConnectionState::Disconnected);
  EXPECT_EQ(list[1].first.to_u64(), 7u);
  EXPECT_EQ(list[1].second, (DeviceHead{full.info, 7, "  NAMED-7", ConnectionState::Connected}));
  EXPECT_EQ(list[2].second, head);
}

// The heads that the APIs' list reads, as decoding whole records gives them.
std::vector<std::pair<Serial64, DeviceHead>> heads_of_all_devices(const Devices& devices) {
  // Goes through all_devices, which decodes records whole: a damaged record stops the process
  // here, so this is of use only on tables whose records are sound.
  std::vector<std::pair<Serial64, DeviceHead>> out;
  for (auto& [key, d] : devices.all_devices()) {
    out.emplace_back(key, DeviceHead{d.info, d.serial, d.name, d.connected});
  }
  return out;
}

// The APIs build their device lists from device_list(Checked), where they used all_devices: over
// records with and without schema reports it gives the same heads, so the same replies, and a
// change or a dropped record shows in the next list.
TEST_F(History, CheckedDeviceListIsWhatAllDevicesGives) {
  // Names with blanks at the ends and an empty name: the list must hand them on as stored, neither
  // trimmed nor replaced.
  put_device(*devices, 0x100, ConnectionState::Connected, " \tspaced\n");
  put_device(*devices, 0x2, ConnectionState::Disconnected, "");
  DeviceState reported;
  reported.info = {"sn", "Maker", std::nullopt};
  reported.serial = 0x30;
  reported.name = "REPORTED";
  reported.connected = ConnectionState::Connected;
  reported.schema.endpoints.push_back(
      {"a/b", Key::from_u64(1), schema_of<DeviceState>(), Key::from_u64(2), schema_of<LogKey>()});
  // A copy that differs in its serial and in having no types and no endpoints, so the walk also
  // passes a report with nothing in it.
  DeviceState empty_report = reported;
  empty_report.serial = 0x31;
  empty_report.schema.types.clear();
  empty_report.schema.endpoints.clear();
  {
    RegistryTx write(devices->keyspace());
    for (const DeviceState& d : {reported, empty_report}) {
      devices->tables().devices.insert(write.tx(), Serial64::from_u64(d.serial), d);
    }
    std::move(write).commit();
  }
  const auto checked = [&] { return devices->device_list(accessor::Tail::Checked); };
  // The first call reads each tail and fills the memo; the second, in the next comparison, finds
  // the same tails there, so both ways through the check are covered.
  EXPECT_EQ(checked().size(), 4u);
  EXPECT_EQ(checked(), heads_of_all_devices(*devices));

  // Replaces the record of serial 2, changing its head. The new name must show although the list
  // has seen this serial before.
  put_device(*devices, 0x2, ConnectionState::Connected, "RENAMED");
  {
    RegistryTx write(devices->keyspace());
    // The raw key of serial 0x30, with its length given because of the zero bytes. Taken out of
    // the middle, it leaves 0x2, 0x31 and 0x100.
    write.tx().remove(devices->tables().devices.partition(),
                      std::string_view("\0\0\0\0\0\0\0\x30", 8));
    std::move(write).commit();
  }
  const auto after = checked();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].second, (DeviceHead{{}, 0x2, "RENAMED", ConnectionState::Connected}));
  EXPECT_EQ(after[1].first.to_u64(), 0x31u);
  EXPECT_EQ(after, heads_of_all_devices(*devices));
}

// The memo of a checked head walk holds the tails of its last walk's records and nothing else:
// after a tail changes, a record goes or one comes, the entries are those of the records stored.
TEST_F(History, PassedTailsHoldTheLastWalksTailsOnly) {
  using Entries = accessor::PassedTails<DeviceHead>::Entries;
  // Stores the record of `serial` with a report of `endpoints` endpoints; its memo entry.
  const auto put = [&](std::uint64_t serial, std::uint64_t endpoints) {
    DeviceState d;
    d.serial = serial;
    d.name = "dev";
    for (std::uint64_t i = 0; i < endpoints; ++i) {
      d.schema.endpoints.push_back(
          {"a/b", Key::from_u64(i), OwnedNamedType{}, Key::from_u64(i + 1), OwnedNamedType{}});
    }
    RegistryTx write(devices->keyspace());
    devices->tables().devices.insert(write.tx(), Serial64::from_u64(serial), d);
    std::move(write).commit();
    // The whole record's bytes. What remains after cutting off as many bytes as the head alone
    // encodes to is the tail that the memo should hold for this record.
    const std::string whole(accessor::detail::as_chars(accessor::detail::encode(d)));
    const std::size_t head =
        accessor::detail::encode(DeviceHead{d.info, d.serial, d.name, d.connected}).size();
    return accessor::PassedTails<DeviceHead>::Entry{
        std::string(
            accessor::detail::as_chars(accessor::detail::encode(Serial64::from_u64(serial)))),
        whole.substr(head)};
  };
  const auto entries = [](const accessor::PassedTails<DeviceHead>& passed) {
    std::vector<std::pair<std::string, std::string>> out;
    // A memo that no walk has filled yet holds a null pointer, which counts as no entries.
    if (const std::shared_ptr<const Entries> e = passed.load()) {
      for (const auto& [key, tail] : *e) out.emplace_back(key, tail);
    }
    return out;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A memo of the test's own, handed to the table directly: the one inside Devices is private and
  // cannot be looked into.
  accessor::PassedTails<DeviceHead> passed;
  const auto walk = [&] {
    // Besides returning the memo, each walk compares its heads with fully decoded records, so a
    // stale entry that led to a wrong list would show too.
    const auto heads = devices->tables().devices.all_heads(passed);
    EXPECT_EQ(heads, heads_of_all_devices(*devices));
    return entries(passed);
  };
  const auto one = put(1, 0);
  auto two = put(2, 1);
  const auto three = put(3, 2);
  EXPECT_EQ(walk(), (Pairs{{one.key, one.tail}, {two.key, two.tail}, {three.key, three.tail}}));
  EXPECT_EQ(walk(), (Pairs{{one.key, one.tail}, {two.key, two.tail}, {three.key, three.tail}}))
      << "an unchanged table keeps its entries";
  // The report grows from one endpoint to three under the same serial. The entry must take the new
  // bytes; with the old ones kept, the next walk would compare against a tail no longer stored.
  two = put(2, 3);
  EXPECT_EQ(walk(), (Pairs{{one.key, one.tail}, {two.key, two.tail}, {three.key, three.tail}}))
      << "a changed tail replaces its entry";
  {
    RegistryTx write(devices->keyspace());
    // The key in a memo entry is the stored key itself, so it serves for the removal as it is.
    write.tx().remove(devices->tables().devices.partition(), three.key);
    std::move(write).commit();
  }
  EXPECT_EQ(walk(), (Pairs{{one.key, one.tail}, {two.key, two.tail}})) << "the last record went";
  {
    RegistryTx write(devices->keyspace());
    write.tx().remove(devices->tables().devices.partition(), one.key);
    std::move(write).commit();
  }
  EXPECT_EQ(walk(), (Pairs{{two.key, two.tail}})) << "the first record went";
  // Serial 0 sorts before the one remaining record, so the walk meets a key that lies ahead of the
  // memo's first entry and has to add it without losing the entry for 2.
  const auto zero = put(0, 1);
  EXPECT_EQ(walk(), (Pairs{{zero.key, zero.tail}, {two.key, two.tail}})) << "a record came first";
}

// The devices table keeps its limit by dropping its oldest segments: the list taken after a drop
// lacks what was dropped.
TEST(DeviceListLimit, ARecordDroppedByTheTableLimitIsNotListed) {
  TempDir dir;
  config::StorageLimits limits;
  limits.devices = 1;
  auto devices = Devices::open(dir.path() / "db", limits, config::BridgePolicy{});
  std::uint64_t seed = 1;
  for (std::uint64_t serial = 1; serial <= 4; ++serial) {
    std::string name(400 * 1024, ' ');  // letters that do not compress, so each segment is large
    for (char& ch : name) {
      // One step of a linear congruential generator. The letter comes from the bits above the
      // lowest 33, as the low bits of such a generator repeat after short periods. With the fixed
      // start value, each run writes the same names.
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      ch = static_cast<char>('a' + (seed >> 33) % 26);
    }
    put_device(*devices, serial, ConnectionState::Connected, std::move(name));
    // Writes the record out to a segment before the next one is stored. The limit drops whole
    // segments, so with all four records in one segment the oldest could not go alone.
    registry_testing::flush(dir.path() / "db", devices->tables().devices);
  }
  // The drop happens in the background some time after the flush. This looks every 10 ms, 3000
  // times at most, so about 30 seconds, and goes on as soon as record 1 is gone.
  for (int i = 0; i < 3000 && devices->get_device(Serial64::from_u64(1)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(devices->get_device(Serial64::from_u64(1))) << "the oldest record is dropped";
  // The limit may drop a second segment after the first: compare the two walks once they agree
  // (each is one snapshot; a drop between them is not a fault).
  auto list = devices->device_list(accessor::Tail::Checked);
  auto all = heads_of_all_devices(*devices);
  for (int i = 0; i < 3000 && list != all; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    list = devices->device_list(accessor::Tail::Checked);
    all = heads_of_all_devices(*devices);
  }
  ASSERT_FALSE(list.empty());
  // How many records the limit drops is left open: the list must have lost the oldest and kept the
  // newest.
  EXPECT_NE(list.front().first.to_u64(), 1u);
  EXPECT_EQ(list.back().first.to_u64(), 4u);
  EXPECT_EQ(list, all);
}

using DeviceListDeathTest = History;

// A record whose schema report or menu state does not decode stops the process with the message
// that reading the whole record gives, also when the same record listed whole before: its stored
// bytes now differ from those that passed, so the list reads them again.
TEST_F(DeviceListDeathTest, ADamagedRecordStopsTheCheckedListAsAllDevicesDoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::vector<std::uint8_t> tail;  // after a whole head
    const char* message;
  };
  // The second round lists the sound record first, so the memo already has an entry for serial 9
  // when the damaged bytes replace it.
  for (const bool listed_whole_first : {false, true}) {
    for (const Case& c : {
             // In the first case the report decodes as empty and the last byte is the value
             // refused as a menu state; in the second the report breaks off right after its count.
             // So both parts of the tail are tried.
             Case{"menu state 6", {0, 0, 0, 0, 6}, "\"devices\": DeCustom"},
             Case{"five types announced, none there", {5}, "\"devices\": DeserializeUnexpectedEnd"},
         }) {
      const std::string what =
          std::string(c.what) + (listed_whole_first ? ", listed whole first" : "");
      // Also repairs what the case before left behind: without it, the list taken below would meet
      // the old damage and stop the test process itself.
      put_device(*devices, 9, ConnectionState::Connected, "DAMAGED");
      if (listed_whole_first) {
        EXPECT_EQ(devices->device_list(accessor::Tail::Checked).back().second.name, "DAMAGED");
      }
      std::vector<std::uint8_t> bytes =
          accessor::detail::encode(DeviceHead{{}, 9, "DAMAGED", ConnectionState::Connected});
      bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
      RegistryTx write(devices->keyspace());
      const auto key = accessor::detail::encode(Serial64::from_u64(9));
      write.tx().insert(devices->tables().devices.partition(), accessor::detail::as_chars(key),
                        accessor::detail::as_chars(bytes));
      std::move(write).commit();
      // The stop happens in a child process, so the damaged record is still there for the checked
      // list, which must end with the same message, and for the unchecked list after it.
      EXPECT_EXIT(devices->all_devices(), testing::ExitedWithCode(101), c.message) << what;
      EXPECT_EXIT(devices->device_list(accessor::Tail::Checked), testing::ExitedWithCode(101),
                  c.message)
          << what;
      EXPECT_EQ(devices->device_list().back().second.name, "DAMAGED") << "the UI's list reads it";
    }
  }
}

TEST_F(History, NewestTraceEventsPassOverOtherRecords) {
  // Both constants are static because the events refer to the metadata by pointer.
  static constexpr std::array<std::string_view, 1> NAMES{"message"};
  static constexpr trace::Metadata META{
      "event x.cpp:1", "t", trace::Level::Info, "t", "x.cpp", 1, NAMES, trace::CallsiteKind::Event};
  const trace::Field e1[] = {{"message", trace::Value::str("E1")}};
  const trace::Field e2[] = {{"message", trace::Value::str("E2")}};
  const tracing::TracingEventBorrowed records[] = {
      tracing::StartOfRun{}, tracing::borrowed::Event{e1, &META, std::nullopt},
      tracing::Close{3},     tracing::borrowed::Event{e2, &META, 3},
      tracing::Exit{3},
  };
  // The ids are made one after the other, so the order of the keys is the order of this array, and
  // the newest record of all is no event.
  for (const auto& r : records) devices->record_trace(new_uuid_v7(), r);
  // record_trace only queues, and the query waits 10 ms at most for the queue; without the flush
  // the result would depend on timing.
  devices->flush_traces();
  auto texts = [&](std::size_t count) {
    std::vector<std::string> out;
    for (const auto& [id, event] : devices->most_recent_traces(count)) {
      out.push_back(std::get<tracing::TraceValue::Str>(event.fields.at("message")));
    }
    return out;
  };
  using V = std::vector<std::string>;
  // The count is of events, not of records read: the newest record is the Exit, and asking for 1
  // still gives E2.
  EXPECT_EQ(texts(1), V{"E2"});
  EXPECT_EQ(texts(5), (V{"E2", "E1"}));
  EXPECT_EQ(texts(0), V{});
}

TEST_F(History, WritersTraceOutsideTheWriteTransaction) {
  {
    // Sends the spans and events raised in this block back into the same registry. If a writer
    // raised one while holding the write transaction, record_trace would stop the process, so
    // getting past the three calls is part of the test.
    trace::testing::ScopedSubscriber subscriber(
        trace::Subscriber().with(std::make_unique<tracing::DbLayer>(devices)));
    rt::block_on(devices->record_log(5, LogEntry::create("abc")));
    rt::block_on(devices->record_topic_out(5, new_uuid_v7(), {"t", Key{}, {}}, {1, 2}));
    rt::block_on(devices->record_topic_in(5, new_uuid_v7(), {"t", Key{}, {}}, {1}));
  }
  // Stores what is still queued, so that the snapshot taken for the walk below holds the records
  // of all three writes.
  devices->flush_traces();
  std::vector<std::string> seen;
  auto walk = devices->tables().tracing.iter(devices->keyspace().read_tx());
  while (auto kv = walk.next()) {
    // Keeps new spans, events and closes; records of other kinds match none of the branches and
    // are passed over.
    std::visit(
        [&](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, tracing::NewSpan>) seen.push_back(r.span.metadata.name);
          if constexpr (std::is_same_v<R, tracing::Event>) {
            std::string line = std::get<tracing::TraceValue::Debug>(r.event.fields.at("message"));
            // The fields come in the order of their names, not as the writer gave them: topic is
            // passed before len, yet the line reads \"Topic publish out len topic\".
            for (const auto& [name, value] : r.event.fields) {
              if (name != "message") line += " " + name;
            }
            seen.push_back(line);
          }
          if constexpr (std::is_same_v<R, tracing::Close>) seen.push_back("close");
        },
        kv->second);
  }
  // Each writer opens its span, raises its event and closes the span once its row is stored. As
  // the calls are awaited one at a time, the three groups do not mix.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"record_log", "Log publish device len", "close",
                                      "record_topic_out", "Topic publish out len topic", "close",
                                      "record_topic_in", "Topic publish in len topic", "close"}));
}

void trace_under_the_write_transaction(std::shared_ptr<Devices> devices) {
  trace::testing::ScopedSubscriber subscriber(
      trace::Subscriber().with(std::make_unique<tracing::DbLayer>(devices)));
  // Held until the function ends, so the event below reaches record_trace while this thread is
  // marked as the holder. Storing it would need the same transaction, and the stop takes the place
  // of a wait without end.
  RegistryTx write(devices->keyspace());
  TRACE_INFO("too early");
}

TEST(RegistryTxDeathTest, AnEventRaisedUnderTheWriteTransactionIsAnExplainedStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto devices = open_in(dir);
  EXPECT_EXIT(trace_under_the_write_transaction(devices), testing::ExitedWithCode(101),
              "raised while this thread holds the registry's write");
}

// The journal's file gives way to one that every write fails with `error`, and a write is
// committed.
void commit_on_a_failing_disk(const Devices& devices, const TempDir& dir, int error) {
  using Op = fsio::testing::FaultyFileSystem::Op;
  // Swaps the file under a running journal, so the database opens normally and fails only at the
  // next write. Creating the file still works, because only the Write operation is made to fail.
  auto failing = std::make_shared<fsio::testing::FaultyFileSystem>();
  failing->error = error;
  failing->fail = [](Op op, const std::filesystem::path&) { return op == Op::Write; };
  auto file = failing->create(dir.path() / "journal", false);
  ASSERT_TRUE(file);
  devices.keyspace().inner()->journal().get_writer()->replace_file(
      tundle::journal::writer::JournalFile(std::move(*file)));
  // The commit has to write to the journal, so it meets the error and stops the process. Call this
  // only where that is expected, as inside EXPECT_EXIT.
  put_device(devices, 1, ConnectionState::Connected);
}

// The stop names the cause and, for a full disk or a folder the service may not write, what to
// change.
TEST(RegistryTxDeathTest, AFailingDiskStopsNamingTheCauseAndWhatToChange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The messages are regular expressions, hence the escaped brackets. For EIO the line must end
  // right after the cause: there is no advice to give, and the expected line break would fail if
  // some were added.
  const struct {
    int error;
    std::string message;
  } cases[] = {
      {ENOSPC,
       "registry: committing a write: Poisoned \\(injected failure at .*/journal: No space left "
       "on device\\); the file system that holds the data directory .* is full: free space on "
       "it, or move the data directory to a file system with space and set XDG_DATA_HOME to the "
       "folder that holds it"},
      {EDQUOT, "Disk quota exceeded\\); the file system that holds the data directory"},
      {EACCES,
       "Permission denied\\); the data directory .* cannot be written: make it and everything "
       "in it writable for the user the service runs as \\(.*uid [0-9]+\\)"},
      {EIO, "Input/output error\\)\n"},
  };
  // A new folder and registry for each error, so each child begins with a working database.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    auto devices = open_in(dir);
    EXPECT_EXIT(commit_on_a_failing_disk(*devices, dir, c.error), testing::ExitedWithCode(101),
                c.message);
  }
}

}  // namespace
}  // namespace tarnwick::state
