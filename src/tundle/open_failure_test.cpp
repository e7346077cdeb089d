// An open of a keyspace that fails deletes nothing: every operation of an open fails in turn, on a
// keyspace with what an open reads and writes (tables flushed and not, a value log, a config file
// of an earlier build that the open writes again, sealed and active journals) and with leftovers
// of every kind (unlisted segment files in each table, an unlisted value log segment, an
// unfinished table's folder). What no list names goes only at the open's last step, once every
// other step has passed and the lists' folders are synced; what a list names goes never.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "fsio/testing.h"
#include "testkit/files.h"
#include "tundle/flush_testing.h"
#include "tundle/partition/partition.h"
#include "tundle/test_util.h"

namespace tundle::open_failure_test {
namespace {

namespace fs = std::filesystem;
using fsio::testing::FaultyFileSystem;
using Op = FaultyFileSystem::Op;
using testing::unwrap;
using tx::keyspace::TransactionalKeyspace;
using tx::partition::TransactionalPartitionHandle;

void commit(TransactionalKeyspace& ks, const TransactionalPartitionHandle& p,
            const std::string& key) {
  auto tx = ks.write_tx();
  tx.insert(p, key, std::string(64, 'v'));
  unwrap(std::move(tx).commit());
}

// Every regular file below `folder`.
std::set<fs::path> files_below(const fs::path& folder) {
  std::set<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(folder));
  }
  return out;
}

// A config record as an earlier build wrote it: version 2, no checksum.
void write_unchecked_config(const fs::path& table) {
  std::string record = testkit::read_all(table / "config");
  record[3] = static_cast<char>(partition::options::UNCHECKED_VERSION);
  record.resize(record.size() - 8);
  testkit::write_file(table / "config", record);
}

class OpenFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto ks = unwrap(TransactionalKeyspace::open(testing::test_config(pristine_.path())));
      auto a = unwrap(ks.open_partition("a"));
      auto b = unwrap(ks.open_partition("b", testing::blob_options(16)));
      auto c = unwrap(ks.open_partition("c"));
      for (const auto& p : {a, b, c}) {
        commit(ks, p, "flushed");
        testing::flush_and_compact(ks, p);
        // In a sealed journal, and in the active one.
        commit(ks, p, "sealed");
        ASSERT_TRUE(unwrap(p.inner().rotate_memtable()));
        commit(ks, p, "active");
      }
    }
    // Opened once more, the journals are cut back to their batches: copies are cheap.
    unwrap(TransactionalKeyspace::open(testing::test_config(pristine_.path())));
    const fs::path tables = pristine_.path() / "partitions";
    write_unchecked_config(tables / "c");
    for (const char* t : {"a", "b", "c"}) {
      garbage_.insert(fs::path("partitions") / t / "segments" / "900");
    }
    garbage_.insert("partitions/b/blobs/segments/900");
    garbage_.insert("partitions/unfinished/config");
    fs::create_directories(tables / "unfinished");
    for (const auto& g : garbage_) testkit::write_file(pristine_.path() / g, "left");
    listed_ = files_below(tables);
    for (const auto& g : garbage_) listed_.erase(g.lexically_relative("partitions"));
  }

  // Opens a copy of the keyspace with `failing` failing, the operations counted from 0; the
  // operations the open made, and whether it opened. The copy is left in `dir`.
  std::pair<std::uint64_t, bool> open_copy(const fs::path& dir, std::uint64_t failing) {
    fs::copy(pristine_.path(), dir, fs::copy_options::recursive);
    auto files = std::make_shared<FaultyFileSystem>();
    files->real_syncs = false;  // no power is lost here
    std::atomic<std::uint64_t> ops = 0;
    std::atomic<bool> opening = true;
    files->fail = [&](Op, const fs::path&) { return opening.load() && ops++ == failing; };
    auto ks = TransactionalKeyspace::open(testing::test_config(dir).file_system(files));
    opening = false;
    return {ops.load(), ks.has_value()};
  }

  testkit::TempDir pristine_;
  std::set<fs::path> garbage_;  // relative to the keyspace's folder
  std::set<fs::path> listed_;   // every other file of the tables, relative to "partitions"
};

TEST_F(OpenFailure, AnOpenThatFailsDeletesNothing) {
  testkit::TempDir work;
  // A clean open: how many operations it makes, and that it deletes the garbage and only that.
  const auto [total, opened] = open_copy(work.path() / "clean", UINT64_MAX);
  ASSERT_TRUE(opened);
  for (const auto& g : garbage_) EXPECT_FALSE(fs::exists(work.path() / "clean" / g)) << g;
  const auto clean = files_below(work.path() / "clean" / "partitions");
  for (const auto& f : listed_) EXPECT_TRUE(clean.contains(f)) << f;

  std::uint64_t failed_opens = 0;
  for (std::uint64_t failing = 0; failing < total; ++failing) {
    const fs::path dir = work.path() / std::to_string(failing);
    const auto [ops, opened] = open_copy(dir, failing);
    const auto after = files_below(dir / "partitions");
    for (const auto& f : listed_) {
      ASSERT_TRUE(after.contains(f)) << f << " deleted, operation " << failing << " failing";
    }
    if (!opened) {
      ++failed_opens;
      // Deletions are the open's last step: a failure before it leaves every leftover.
      const bool deleting = std::any_of(garbage_.begin(), garbage_.end(),
                                        [&](const auto& g) { return !fs::exists(dir / g); });
      if (deleting) {
        EXPECT_GE(failing, total - garbage_.size()) << "operation " << failing;
      }
    }
    fs::remove_all(dir);
  }
  // Most operations' failures fail the open.
  EXPECT_GT(failed_opens, total / 2);
}

// A table's config damaged: the open fails, naming the file, and deletes nothing.
TEST_F(OpenFailure, ADamagedConfigFailsTheOpenAndDeletesNothing) {
  testkit::TempDir work;
  fs::copy(pristine_.path(), work.path() / "db", fs::copy_options::recursive);
  const fs::path config = work.path() / "db" / "partitions" / "b" / "config";
  std::string bytes = testkit::read_all(config);
  bytes[6] ^= 1;
  testkit::write_file(config, bytes);
  auto ks = TransactionalKeyspace::open(testing::test_config(work.path() / "db"));
  ASSERT_FALSE(ks);
  EXPECT_NE(ks.error().to_string().find("partitions/b/config"), std::string::npos)
      << ks.error().to_string();
  for (const auto& g : garbage_) EXPECT_TRUE(fs::exists(work.path() / "db" / g)) << g;
}

}  // namespace
}  // namespace tundle::open_failure_test
