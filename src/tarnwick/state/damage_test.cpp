// The registry over tables with an unreadable data block: start-up and every walk end, passing
// over the entries of that block and no others.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_tx.h"
#include "testkit/files.h"
#include "testkit/watchdog.h"

namespace tarnwick::state {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::Watchdog;

std::shared_ptr<Devices> open_registry(const TempDir& dir) {
  return Devices::open(dir.path() / "db", config::StorageLimits{}, config::BridgePolicy{});
}

velloc::Uuid record_id_at(std::uint64_t ms) {
  velloc::Uuid id;
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  id.bytes[6] = 0x70;
  id.bytes[8] = 0x80;
  return id;
}

// Writes the table's memtable to a segment file and waits for it; the file's path.
template <class K, class V>
fs::path flush(const TempDir& dir, const accessor::Accessor<K, V>& table) {
  auto rotated = table.partition().inner().rotate_memtable();
  EXPECT_TRUE(rotated && *rotated) << table.name();
  const fs::path segments = dir.path() / "db/partitions" / table.name() / "segments";
  for (int i = 0; i < 3000; ++i) {
    for (const auto& e : fs::directory_iterator(segments)) return e.path();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no segment of " << table.name();
  return {};
}

// Flips a byte in the payload of the segment's data block number `n` (from 0), found through the
// blocks' stored lengths.
void damage_block(const fs::path& segment, int n) {
  std::string bytes = testkit::read_all(segment);
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) {
    std::uint32_t length = 0;
    for (int b = 22; b < 26; ++b) length = (length << 8) | static_cast<std::uint8_t>(bytes[at + b]);
    at += 30 + length;
    ASSERT_LT(at + 40, bytes.size());
    ASSERT_EQ(bytes.compare(at, 4, std::string("LSM\x02", 4)), 0) << "block " << i + 1;
  }
  bytes[at + 40] ^= 0x40;
  testkit::write_file(segment, bytes);
}

// `got` is `all` less one run of neighbours (in the order of `all`), at least one long.
template <class T>
void expect_one_run_missing(const std::vector<T>& all, const std::vector<T>& got,
                            const std::string& what) {
  ASSERT_LT(got.size(), all.size()) << what;
  std::size_t first = 0;
  while (first < got.size() && got[first] == all[first]) ++first;
  const std::size_t gap = all.size() - got.size();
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
    auto devices = open_registry(dir);
    RegistryTx write(devices->keyspace());
    for (std::uint64_t serial = 1; serial <= 400; ++serial) {
      DeviceState d;
      d.serial = serial;
      d.name = std::string(60, 'n') + std::to_string(serial);
      d.connected = serial % 3 == 0 ? ConnectionState::Connected : ConnectionState::Disconnected;
      devices->tables().devices.insert(write.tx(), Serial64::from_u64(serial), d);
      serials.push_back(serial);
      devices->tables().observed.insert(
          write.tx(), record_id_at(serial),
          state_types::ObservedDevice{{std::string(60, 'o'), {}, {}},
                                      state_types::observed_state::Connecting{}});
    }
    std::move(write).commit();
    for (int i = 0; i < 1000; ++i) {
      lines.push_back("line " + std::to_string(i) + std::string(30, '.'));
      devices->record_log(5, LogEntry{lines.back(), record_id_at(10000 + i)});
      bodies.push_back(Bytes(30, static_cast<std::uint8_t>(i)));
      devices->record_topic_out(5, record_id_at(10000 + i), topic, bodies.back());
    }
    devices_file = flush(dir, devices->tables().devices);
    observed_file = flush(dir, devices->tables().observed);
    logs_file = flush(dir, devices->tables().logs);
    topics_file = flush(dir, devices->tables().topics);
  }
  damage_block(devices_file, 3);
  damage_block(observed_file, 2);
  damage_block(logs_file, 4);
  damage_block(topics_file, 4);

  Watchdog watchdog("walks over damaged tables");
  // Start-up clears the observed table and marks every connected device disconnected.
  auto devices = open_registry(dir);
  std::vector<std::uint64_t> found;
  for (const auto& [key, d] : devices->all_devices()) {
    found.push_back(d.serial);
    EXPECT_EQ(d.connected, ConnectionState::Disconnected) << d.serial;
  }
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
    table.update_all(write.tx(), [&](DeviceState& d) {
      d.name = "renamed";
      return ++changed > 0;
    });
    EXPECT_EQ(changed, found.size()) << "update_all";
    std::move(write).commit();
  }
  EXPECT_EQ(serials_of(table.all()), found) << "all after update_all";
  auto rtx = devices->keyspace().read_tx();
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
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(reversed, found) << "iter_range_rev";
  EXPECT_EQ(serials_of(table.iter_prefix(rtx, "").collect()), found) << "iter_prefix";

  // The observed records start-up could read are gone; the ones it could not read are still
  // unreadable, and walks pass over them.
  EXPECT_TRUE(devices->tables().observed.all().empty());

  // Queries over the history tables, newest first.
  std::vector<std::string> newest_lines(lines.rbegin(), lines.rend());
  std::vector<std::string> got_lines;
  for (const auto& [k, line] : devices->most_recent_logs(five, 100000)) got_lines.push_back(line);
  expect_one_run_missing(newest_lines, got_lines, "most_recent_logs");
  std::vector<std::string> after, before;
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
  for (const auto& [k, body] : devices->most_recent_history(devices->tables().topics, five, 100000))
    history.push_back(body);
  EXPECT_EQ(history, got_bodies) << "most_recent_history";
}

}  // namespace
}  // namespace tarnwick::state
