// Passes of the flusher and compactions, run by the test itself (no flusher or compaction
// thread is started).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testkit/bytes.h"
#include "testkit/files.h"
#include "tundle/compaction/worker.h"
#include "tundle/flush/worker.h"
#include "tundle/partition/partition.h"
#include "tundle/test_util.h"

namespace tundle::flush::worker {
namespace {

namespace fs = std::filesystem;
using testing::unwrap;
using testkit::TempDir;
using tx::keyspace::TransactionalKeyspace;
using tx::partition::TransactionalPartitionHandle;

using Op = fsio::testing::FaultyFileSystem::Op;

struct FlushFixture {
  TempDir dir;
  std::shared_ptr<fsio::testing::FaultyFileSystem> faulty =
      std::make_shared<fsio::testing::FaultyFileSystem>();
  TransactionalKeyspace ks =
      unwrap(TransactionalKeyspace::open(testing::test_config(dir.path()).file_system(faulty)));
  keyspace::KeyspaceInner& inner() const { return *ks.inner(); }

  TransactionalPartitionHandle open(std::string_view name,
                                    tundle::partition::options::CreateOptions o = {}) {
    return unwrap(ks.open_partition(name, o));
  }
  // One sealed memtable holding `key`, queued for flushing.
  void seal(const TransactionalPartitionHandle& p, std::string_view key, std::size_t bytes = 10) {
    auto tx = ks.write_tx();
    tx.insert(p, key, std::string(bytes, 'v'));
    unwrap(std::move(tx).commit([](auto) {}));
    ASSERT_TRUE(unwrap(p.inner().rotate_memtable()));
  }
  std::vector<std::uint64_t> queued_ids(std::string_view name) const {
    std::vector<std::uint64_t> out;
    auto tasks = inner().read_flush_manager()->collect_tasks(100);
    for (const auto& t : tasks[std::string(name)]) out.push_back(t->id);
    return out;
  }
  std::size_t level0(const TransactionalPartitionHandle& p) const {
    return p.inner().tree().first_level_segment_count();
  }
};

TEST(Flush, PassFlushesTheOldestTasksUpToTheWorkerCount) {
  FlushFixture f;
  auto p = f.open("p");
  for (int i = 0; i < 5; ++i) f.seal(p, "k" + std::to_string(i));
  auto ids = f.queued_ids("p");
  ASSERT_EQ(ids.size(), 5u);
  std::uint64_t before = f.inner().write_buffer_size().load();
  std::uint64_t sizes = 0;
  auto first_three = f.inner().read_flush_manager()->collect_tasks(3);
  for (const auto& t : first_three["p"]) sizes += t->sealed_memtable->size();

  EXPECT_TRUE(run_pass(f.inner(), 3));
  EXPECT_EQ(f.queued_ids("p"), (std::vector<std::uint64_t>{ids[3], ids[4]}));
  EXPECT_EQ(f.level0(p), 3u);
  EXPECT_EQ(f.inner().write_buffer_size().load(), before - sizes);
  EXPECT_EQ(f.inner().compaction_manager().len(), 1u);
  EXPECT_EQ(p.inner().flushed_seqno(), 2u);
  // Journals 0 to 2 hold nothing unflushed any more; 3 and 4 still do.
  EXPECT_EQ(f.inner().read_journal_manager()->items().size(), 2u);
  EXPECT_FALSE(fs::exists(f.dir.path() / "journals" / "2.sealed"));

  EXPECT_TRUE(run_pass(f.inner(), 3));
  EXPECT_TRUE(f.queued_ids("p").empty());
  EXPECT_EQ(f.inner().write_buffer_size().load(), 0u);
  EXPECT_TRUE(f.inner().read_journal_manager()->items().empty());
  auto tx = f.ks.read_tx();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(testing::get_string(tx, p, "k" + std::to_string(i)), "vvvvvvvvvv");
}

// This process's resident memory in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Flush, PassGivesTheMemoryOfTheFlushedMemtablesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps and gives back memory by rules of its own";
#endif
  FlushFixture f;
  auto p = f.open("p");
  // Small rows, as the history's are, committed by a thread of their own (an arena of its own),
  // and one row of the next memtable after them: the sealed memtable's memory is not at the top
  // of its arena, which glibc would have handed back by itself.
  std::uint32_t sealed = 0;
  std::thread([&] {
    for (int batch = 0; batch < 200; ++batch) {
      auto tx = f.ks.write_tx();
      for (int i = 0; i < 1000; ++i) tx.insert(p, std::to_string(batch * 1000 + i), "value");
      unwrap(std::move(tx).commit([](auto) {}));
    }
    f.seal(p, "z");
    sealed = f.inner().read_flush_manager()->collect_tasks(1)["p"].front()->sealed_memtable->size();
    auto tx = f.ks.write_tx();
    tx.insert(p, "zz", "value");
    unwrap(std::move(tx).commit([](auto) {}));
  }).join();
  ASSERT_EQ(f.queued_ids("p").size(), 1u);

  const std::size_t before = resident_bytes();
  EXPECT_TRUE(run_pass(f.inner(), 3));
  // The memtable held several times its counted size (nodes, links, values).
  EXPECT_LT(resident_bytes() + 2 * sealed, before);
}

TEST(Flush, EmptyPassDoesNothing) {
  FlushFixture f;
  auto p = f.open("p");
  f.seal(p, "k");
  // A sealed journal whose partition is flushed, but no task: maintenance would delete it.
  f.inner().lock_flush_manager()->clear();
  unwrap(tundle::partition::record_flushed_seqno(p.inner(), 0));
  EXPECT_FALSE(run_pass(f.inner(), 3));
  EXPECT_EQ(f.inner().read_journal_manager()->items().size(), 1u);
}

TEST(Flush, FailedRegistrationKeepsTheTasks) {
  FlushFixture f;
  auto p = f.open("p");
  f.seal(p, "a");
  f.seal(p, "b");
  std::uint64_t before = f.inner().write_buffer_size().load();
  // The new levels file cannot be written: the old one stays, and the registration is done
  // again at the next pass.
  f.faulty->fail = [](Op op, const fs::path& path) {
    return op == Op::Write && path.filename().string().starts_with(".tmp") &&
           path.parent_path().filename() == "p";
  };
  EXPECT_TRUE(run_pass(f.inner(), 3));
  f.faulty->fail = [](Op, const fs::path&) { return false; };
  EXPECT_EQ(f.queued_ids("p").size(), 2u);
  EXPECT_EQ(f.level0(p), 0u);
  EXPECT_EQ(f.inner().write_buffer_size().load(), before);
  EXPECT_EQ(f.inner().compaction_manager().len(), 0u);
  EXPECT_EQ(f.inner().read_journal_manager()->items().size(), 2u);

  EXPECT_TRUE(run_pass(f.inner(), 3));
  EXPECT_TRUE(f.queued_ids("p").empty());
  EXPECT_EQ(f.level0(p), 2u);
}

// Of three flushes of one partition, the second fails: only the first is registered, although
// the third worked, and the failed one and the one after it are flushed again.
TEST(Flush, PartialFailureRegistersTheLeadingRunOnly) {
  FlushFixture f;
  auto p = f.open("p");
  f.seal(p, "a");
  f.seal(p, "b");
  f.seal(p, "c");
  auto ids = f.queued_ids("p");
  const std::string second = std::to_string(ids[1]);
  f.faulty->fail = [&](Op op, const fs::path& path) {
    return op == Op::Create && path.filename().string().find(second) != std::string::npos &&
           path.parent_path().filename() == "segments";
  };
  EXPECT_TRUE(run_pass(f.inner(), 3));
  f.faulty->fail = [](Op, const fs::path&) { return false; };
  EXPECT_EQ(f.queued_ids("p"), (std::vector<std::uint64_t>{ids[1], ids[2]}));
  EXPECT_EQ(f.level0(p), 1u);
  EXPECT_EQ(p.inner().flushed_seqno(), 0u);  // not 2: "b" is still only in memory
  EXPECT_EQ(f.inner().read_journal_manager()->items().size(), 2u);
  EXPECT_EQ(testing::get_string(f.ks.read_tx(), p, "b"), "vvvvvvvvvv");

  EXPECT_TRUE(run_pass(f.inner(), 3));
  EXPECT_TRUE(f.queued_ids("p").empty());
  EXPECT_EQ(f.level0(p), 3u);
}

TEST(Flush, PartitionsFlushInOnePass) {
  FlushFixture f;
  auto a = f.open("a");
  auto b = f.open("b");
  f.seal(a, "k");
  f.seal(b, "k");
  f.seal(a, "l");
  EXPECT_TRUE(run_pass(f.inner(), 3));
  EXPECT_EQ(f.level0(a), 2u);
  EXPECT_EQ(f.level0(b), 1u);
  EXPECT_EQ(f.inner().compaction_manager().len(), 2u);
  EXPECT_TRUE(f.inner().read_journal_manager()->items().empty());
}

// A first-in first-out partition drops its oldest segments; the rows it dropped stay gone after
// a restart and the journals that held them are deleted.
TEST(Compaction, FifoDropsOldDataForGood) {
  TempDir dir;
  tundle::partition::options::CreateOptions fifo;
  fifo.compaction_strategy = tundle::partition::options::Fifo{20 * 1024, std::nullopt};
  {
    auto ks = unwrap(TransactionalKeyspace::open(testing::test_config(dir.path())));
    auto p = unwrap(ks.open_partition("log", fifo));
    for (int i = 0; i < 6; ++i) {
      auto tx = ks.write_tx();
      tx.insert(p, "k" + std::to_string(i), testkit::noise(8 * 1024, i));
      unwrap(std::move(tx).commit([](auto) {}));
      ASSERT_TRUE(unwrap(p.inner().rotate_memtable()));
      run_pass(*ks.inner(), 3);
      while (auto q = ks.inner()->compaction_manager().pop()) {
        tundle::compaction::worker::compact(*ks.inner(), *q);
      }
    }
    auto tx = ks.read_tx();
    EXPECT_FALSE(testing::get_string(tx, p, "k0").has_value());
    EXPECT_TRUE(testing::get_string(tx, p, "k5").has_value());
    EXPECT_EQ(p.inner().flushed_seqno(), 5u);
    EXPECT_TRUE(ks.inner()->read_journal_manager()->items().empty());
  }
  auto ks = unwrap(TransactionalKeyspace::open(testing::test_config(dir.path())));
  auto p = unwrap(ks.open_partition("log", fifo));
  auto tx = ks.read_tx();
  EXPECT_FALSE(testing::get_string(tx, p, "k0").has_value());
  EXPECT_EQ(ks.inner()->seqno_counter().load(), 6u);
}

}  // namespace
}  // namespace tundle::flush::worker
