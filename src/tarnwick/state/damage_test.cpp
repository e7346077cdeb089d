// The registry over tables with an unreadable data block: start-up and every walk end, passing
// over the entries of that block and no others.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rt/task.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_testing.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/uuid7_testing.h"
#include "testkit/files.h"
#include "testkit/watchdog.h"
#include "trace/testing.h"

namespace tarnwick::state {
namespace {

namespace fs = std::filesystem;
using registry_testing::damage_block;
using registry_testing::open_in;
using registry_testing::put_devices;
using testkit::TempDir;
using testkit::Watchdog;
using uuid7_testing::id_at;

// `got` is `all` less one run of neighbours (in the order of `all`), at least one long.
template <class T>
void expect_one_run_missing(const std::vector<T>& all, const std::vector<T>& got,
                            const std::string& what) {
  // This also guards the subtraction below, which would wrap if `got` were the longer list.
  ASSERT_LT(got.size(), all.size()) << what;
  std::size_t first = 0;
  while (first < got.size() && got[first] == all[first]) ++first;
  const std::size_t gap = all.size() - got.size();
  // With all = {1, 2, 3, 4, 5} and got = {1, 4, 5}, first is 1 and gap is 2, so got[1] must equal
  // all[3] and got[2] all[4]. A second hole would break the shifted match. When the missing run is
  // at the end, first equals got.size() and nothing is left to compare.
  for (std::size_t i = first; i < got.size(); ++i) {
    ASSERT_EQ(got[i], all[i + gap]) << what << " at " << i;
  }
}

TEST(RegistryDamage, StartUpAndEveryWalkPassOverAnUnreadableBlock) {
  TempDir dir;
  const Serial64 five = Serial64::from_u64(5);
  const velloc_schema::key::Key k1 = velloc_schema::key::Key::from_u64(1);
  const velloc_rpc::host_client::TopicReport topic{"a/b", k1, {}};
  std::vector<std::uint64_t> serials;
  std::vector<std::string> lines;
  std::vector<Bytes> bodies;
  fs::path devices_file, observed_file, logs_file, topics_file;
  {
    auto devices = open_in(dir);
    serials = put_devices(*devices, 400);
    RegistryTx write(devices->keyspace());
    for (std::uint64_t serial : serials) {
      // One observed record per device gives start-up something to clear in a table that is
      // damaged too.
      devices->tables().observed.insert(
          write.tx(), id_at(serial),
          state_types::ObservedDevice{{std::string(60, 'o'), {}, {}},
                                      state_types::observed_state::Connecting{}});
    }
    std::move(write).commit();
    // The ids rise with i, so the order of insertion is also the order in time. Every line is
    // distinct, while the bodies repeat after 256 entries (i = 256 gives the bytes of i = 0),
    // though neighbours always differ.
    for (int i = 0; i < 1000; ++i) {
      lines.push_back("line " + std::to_string(i) + std::string(30, '.'));
      rt::block_on(devices->record_log(5, LogEntry{lines.back(), id_at(10000 + i)}));
      bodies.push_back(Bytes(30, static_cast<std::uint8_t>(i)));
      rt::block_on(devices->record_topic_out(5, id_at(10000 + i), topic, bodies.back()));
    }
    const fs::path db = dir.path() / "db";
    // The paths are declared outside this block because the files are damaged only after this
    // registry has gone out of scope.
    devices_file = registry_testing::flush(db, devices->tables().devices);
    observed_file = registry_testing::flush(db, devices->tables().observed);
    logs_file = registry_testing::flush(db, devices->tables().logs);
    topics_file = registry_testing::flush(db, devices->tables().topics);
  }
  damage_block(devices_file, 3);
  damage_block(observed_file, 2);
  damage_block(logs_file, 4);
  damage_block(topics_file, 4);

  // A walk stuck on the bad block would never return. The watchdog is made before the registry is
  // opened again, so that start-up is covered as well.
  Watchdog watchdog("walks over damaged tables");
  // Start-up clears the observed table and marks every connected device disconnected.
  auto devices = open_in(dir);
  std::vector<std::uint64_t> found;
  for (const auto& [key, d] : devices->all_devices()) {
    found.push_back(d.serial);
    EXPECT_EQ(d.connected, ConnectionState::Disconnected) << d.serial;
  }
  // From here on `found` is the reference: the other walks over the devices must give exactly
  // these serials, not merely lack some run.
  expect_one_run_missing(serials, found, "all");

  const auto& table = devices->tables().devices;
  auto serials_of = [](const std::vector<std::pair<Serial64, DeviceState>>& rows) {
    std::vector<std::uint64_t> out;
    for (const auto& [k, d] : rows) out.push_back(d.serial);
    return out;
  };
  {
    RegistryTx write(devices->keyspace());
    EXPECT_EQ(serials_of(table.tx_iter(write.tx()).collect()), found) << "tx_iter";
    std::size_t changed = 0;
    // The callback returns true for every row, since `changed` is at least 1 after the increment,
    // and it counts the rows visited at the same time.
    table.update_all(write.tx(), [&](DeviceState& d) {
      d.name = "renamed";
      return ++changed > 0;
    });
    EXPECT_EQ(changed, found.size()) << "update_all";
    std::move(write).commit();
  }
  // Rewriting the readable rows must neither lose any of them nor bring back those in the damaged
  // block.
  EXPECT_EQ(serials_of(table.all()), found) << "all after update_all";
  // Opened after the commit, this one read transaction serves all the walks below.
  auto rtx = devices->keyspace().read_tx();
  // The bounds must take in every stored serial, and the limit of 10000 is far above the 400
  // devices, so a missing row can only come from the block and not from the query.
  const auto lower = accessor::detail::encode(Serial64::from_u64(0));
  const auto upper = accessor::detail::encode(Serial64::from_u64(1000));
  EXPECT_EQ(serials_of(table
                           .iter_range(rtx, accessor::detail::as_chars(lower),
                                       accessor::detail::as_chars(upper), 10000)
                           .collect()),
            found)
      << "iter_range";
  auto reversed = serials_of(
      table
          .iter_range_rev(rtx, accessor::detail::as_chars(lower), accessor::detail::as_chars(upper))
          .collect());
  // Turned round again, the backward walk can be compared with the forward one, which shows that
  // both directions skip the same rows.
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(reversed, found) << "iter_range_rev";
  EXPECT_EQ(serials_of(table.iter_prefix(rtx, "").collect()), found) << "iter_prefix";

  // The observed records start-up could read are gone; the ones it could not read are still
  // unreadable, and walks pass over them.
  EXPECT_TRUE(devices->tables().observed.all().empty());

  // Queries over the history tables, newest first.
  std::vector<std::string> newest_lines(lines.rbegin(), lines.rend());
  // The limit of 100000 exceeds the 1000 entries written for serial 5, so it cuts nothing off.
  std::vector<std::string> got_lines;
  for (const auto& [k, line] : devices->most_recent_logs(five, 100000)) got_lines.push_back(line);
  expect_one_run_missing(newest_lines, got_lines, "most_recent_logs");
  std::vector<std::string> after, before;
  // The ids run from id_at(10000) to id_at(10999), so the anchor 0 lies before all of them and 1
  // << 30 = 1073741824 after them. Going After gives the oldest first and is compared with `lines`
  // as written; going Before gives the newest first, like most_recent_logs.
  for (const auto& [k, line] : devices->anchored_logs(five, UnixMsTs{0}, Direction::After, 100000))
    after.push_back(line);
  for (const auto& [k, line] :
       devices->anchored_logs(five, UnixMsTs{1u << 30}, Direction::Before, 100000))
    before.push_back(line);
  expect_one_run_missing(lines, after, "anchored after");
  EXPECT_EQ(before, got_lines) << "anchored before";

  std::vector<Bytes> newest_bodies(bodies.rbegin(), bodies.rend()), got_bodies, history;
  for (const auto& [k, body] : devices->most_recent_topics_out_by_path_key(five, "a/b", k1, 100000))
    got_bodies.push_back(body);
  expect_one_run_missing(newest_bodies, got_bodies, "topics by path and key");
  // Every message was stored under the path a/b and the key k1, so the unfiltered history must
  // equal the filtered query above.
  for (const auto& [k, body] : devices->most_recent_history(devices->tables().topics, five, 100000))
    history.push_back(body);
  EXPECT_EQ(history, got_bodies) << "most_recent_history";
}

// The WARN events raised meanwhile, as "<file> at <offset>" of their fields.
class Warnings {
 public:
  // Each call is expected to return only what was raised since the previous one; the test below
  // relies on this when it asks for an empty list.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const std::string& line : recording_->take()) {
      if (!line.starts_with("event WARN ")) continue;
      auto field = [&](const std::string& name) {
        // Fields look like name=Kind:value, so the value starts after the colon and runs to the
        // next space: " offset=Debug:512" gives "512". The space before the name keeps it from
        // matching the tail of a longer name. For the last field the second find returns npos, and
        // substr then stops at the end of the line. An absent field gives "?".
        const std::size_t at = line.find(" " + name + "=");
        if (at == std::string::npos) return std::string("?");
        const std::size_t from = line.find(':', at) + 1;
        return line.substr(from, line.find(' ', from) - from);
      };
      out.push_back(field("file") + " at " + field("offset"));
    }
    return out;
  }

 private:
  // This has to be declared before subscriber_, whose initialiser hands it to the layer; members
  // are initialised in the order of their declaration.
  std::shared_ptr<trace::testing::Recording> recording_ =
      std::make_shared<trace::testing::Recording>();
  trace::testing::ScopedSubscriber subscriber_{
      trace::Subscriber().with(std::make_unique<trace::testing::RecordingLayer>(recording_))};
};

// A device record in an unreadable block: a point read answers with an error instead of stopping
// the service, the others are read, and the block is logged once however often it is met, by
// walks and point reads alike, but never inside the write transaction.
TEST(RegistryDamage, AnUnreadableRecordIsAnErrorForItsReaderAndItsBlockIsLoggedOnce) {
  TempDir dir;
  std::vector<std::uint64_t> serials;
  fs::path file;
  {
    auto devices = open_in(dir);
    serials = put_devices(*devices, 400);
    file = registry_testing::flush(dir.path() / "db", devices->tables().devices);
  }
  const std::uint64_t offset = damage_block(file, 3);
  // The offset reported by damage_block and the path below the database directory make up the
  // exact text that Warnings builds from an event.
  const std::string block =
      "partitions/devices/segments/" + file.filename().string() + " at " + std::to_string(offset);

  Watchdog watchdog("reads of a damaged table");
  // Made before the registry is opened, so that events raised at start-up would be caught.
  Warnings warnings;
  // Start-up walks the table inside the write transaction, saying nothing.
  auto devices = open_in(dir);
  EXPECT_EQ(warnings.take(), std::vector<std::string>{});
  std::vector<std::uint64_t> lost = serials, found;
  // Three walks meet the block, yet the check after them allows a single warning. `found` is
  // cleared each time and ends up holding the last walk.
  for (int walk = 0; walk < 3; ++walk) {
    found.clear();
    for (const auto& [key, d] : devices->all_devices()) found.push_back(d.serial);
  }
  // What remains are the serials that the walks passed over, still in their order, so front and
  // back are the two ends of the run.
  std::erase_if(lost, [&](std::uint64_t s) { return std::ranges::count(found, s) > 0; });
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(warnings.take(), std::vector<std::string>{block});

  for (std::uint64_t serial : {lost.front(), lost.back()}) {
    auto read = devices->try_get_device(Serial64::from_u64(serial));
    ASSERT_FALSE(read) << serial;
    EXPECT_EQ(read.error().table, "devices");
    EXPECT_NE(read.error().cause.find("reading partitions/devices/segments/"), std::string::npos)
        << read.error().cause;
  }
  auto kept = devices->try_get_device(Serial64::from_u64(found.front()));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->serial, found.front());
  // The result has two levels: an error when the block cannot be read, and success with nothing
  // inside when no such device exists. An unknown serial must not look like a damaged one.
  auto unknown = devices->try_get_device(Serial64::from_u64(100000));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // Walks that meet the block again, and reads in the write transaction, add nothing.
  EXPECT_EQ(devices->all_devices().size(), found.size());
  {
    RegistryTx write(devices->keyspace());
    EXPECT_EQ(devices->tables().devices.tx_iter(write.tx()).collect().size(), found.size());
  }
  // This covers everything since the last take, so the two failed point reads must have added no
  // warning either.
  EXPECT_EQ(warnings.take(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick::state
