// A service whose database was damaged between two runs: it starts and passes over what it
// cannot read, or it stops with a message that names the damaged file. It never spins.

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "operator.h"
#include "tarnwick/state/devices.h"
#include "testkit/files.h"
#include "testkit/watchdog.h"
#include "tundle/partition/flushed.h"

namespace damage_test {
namespace {

namespace fs = std::filesystem;
using testkit::read_all;

const std::vector<std::string> ARGS{"--headless", "--simulator-devices", "2"};
const std::map<std::string, std::string> ENV{{"TARNWICK_LOG", "tarnwick::connections=info"},
                                             {"NO_COLOR", "1"}};

class Damage : public e2e::Operator {
 protected:
  fs::path db() const { return data_dir() / "db"; }

  // Runs the service until both simulators are set up, then stops it.
  void run_once() {
    const pid_t pid = start(ARGS, ENV);
    EXPECT_TRUE(wait_until(pid, [&] { return simulators_set_up(); })) << read_all(out_file());
    stop(pid);
  }
  bool simulators_set_up() const {
    const std::string out = read_all(out_file());
    return count_of(out, "Reusing existing sim device") + count_of(out, "Making up a new guy") >= 2;
  }

  // Writes what the table holds in memory to a segment file and seals the journal, as a longer
  // run would have; the segment file.
  fs::path flush_table(const std::string& table) {
    auto devices = tarnwick::state::Devices::open(db(), tarnwick::config::StorageLimits{},
                                                  tarnwick::config::BridgePolicy{});
    const auto& t = table == "devices" ? devices->tables().devices.partition()
                                       : devices->tables().topics.partition();
    auto rotated = t.inner().rotate_memtable();
    EXPECT_TRUE(rotated && *rotated) << table;
    const fs::path segments = db() / "partitions" / table / "segments";
    for (int i = 0; i < 3000; ++i) {
      for (const auto& e : fs::directory_iterator(segments)) return e.path();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no segment of " << table;
    return {};
  }

  // The keys of the topics table's rows.
  std::set<std::string> topic_keys() {
    auto devices = tarnwick::state::Devices::open(db(), tarnwick::config::StorageLimits{},
                                                  tarnwick::config::BridgePolicy{});
    std::set<std::string> keys;
    const auto tx = devices->keyspace().read_tx();
    auto it = tx.iter(devices->tables().topics.partition());
    while (auto item = it.next()) {
      EXPECT_TRUE(*item) << item->error().to_string();
      if (*item) keys.emplace((*item)->first.view());
    }
    return keys;
  }
};

// The damage that made start-up spin: a changed byte in the data block of the devices table. Its
// records are passed over; the service comes up and sets the simulators up again.
TEST_F(Damage, AnUnreadableDevicesBlockIsPassedOverAtStartUp) {
  run_once();
  const fs::path segment = flush_table("devices");
  std::string bytes = read_all(segment);
  ASSERT_GT(bytes.size(), 100u);
  bytes[100] = '\xff';
  testkit::write_file(segment, bytes);

  const pid_t pid = start(ARGS, ENV);
  EXPECT_TRUE(wait_until(pid, [&] { return simulators_set_up(); })) << read_all(err_file());
  const auto outcome = stop(pid);
  EXPECT_EQ(count_of(outcome.out, "Making up a new guy"), 2u) << outcome.out;
}

// One bit set in the seqno of the topics table's "flushed" marker as earlier builds wrote it (no
// checksum), with a sealed journal: the marker is not trusted, the service starts with every row
// of the table, and the marker is written again, checked.
TEST_F(Damage, AnUncheckedFlushedMarkerCostsNoRows) {
  run_once();
  flush_table("topics");
  const std::set<std::string> before = topic_keys();
  ASSERT_FALSE(before.empty());
  const fs::path marker = db() / "partitions/topics/flushed";
  testkit::write_file(marker, std::string("TND\x02\0\0\0\x01\0\0\0\x05", 12));

  run_once();
  EXPECT_TRUE(tundle::partition::flushed::decode(read_all(marker)).value().checked);
  const std::set<std::string> after = topic_keys();
  EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()))
      << before.size() << " rows before, " << after.size() << " after";
}

// A marker above everything the database holds while its journals hold batches, such as no write
// ever had (here one with a good checksum): the service refuses to start and names the marker,
// instead of starting without most of the table.
TEST_F(Damage, AFlushedMarkerAboveTheDatabaseStopsNamingIt) {
  run_once();
  flush_table("topics");
  testkit::write_file(db() / "partitions/topics/flushed",
                      tundle::partition::flushed::encode((std::uint64_t{1} << 32) + 5));

  testkit::Watchdog watchdog("a service that should stop");
  const auto outcome = run(ARGS, ENV);
  EXPECT_EQ(outcome.status, 101);
  EXPECT_NE(outcome.err.find("reading partitions/topics/flushed of table topics: "),
            std::string::npos)
      << outcome.err;
}

TEST_F(Damage, ADamagedLevelsFileStopsNamingIt) {
  run_once();
  const fs::path levels = db() / "partitions/devices/levels";
  testkit::write_file(levels, read_all(levels).substr(0, 10));

  testkit::Watchdog watchdog("a service that should stop");
  const auto outcome = run(ARGS, ENV);
  EXPECT_EQ(outcome.status, 101);
  EXPECT_NE(outcome.err.find("partitions/devices/levels of table devices: "), std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("unexpected end of file"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace damage_test
