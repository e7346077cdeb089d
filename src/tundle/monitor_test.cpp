// Passes of the monitor, run by the test itself: the keyspace's own monitor thread is stopped.
#include "tundle/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fsio/testing.h"
#include "testkit/files.h"
#include "tundle/partition/partition.h"
#include "tundle/test_util.h"

namespace tundle::monitor {
namespace {

namespace fs = std::filesystem;
using testing::unwrap;
using testkit::TempDir;
using tx::keyspace::TransactionalKeyspace;
using tx::partition::TransactionalPartitionHandle;

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;

struct MonitorFixture {
  explicit MonitorFixture(config::Config c)
      : ks(unwrap(TransactionalKeyspace::open(std::move(c)))), monitor(ks.inner()) {
    ks.inner()->stop_signal().set();
    while (ks.inner()->active_background_threads().load() > 0) std::this_thread::yield();
  }
  TransactionalKeyspace ks;
  Monitor monitor;

  keyspace::KeyspaceInner& inner() const { return *ks.inner(); }
  TransactionalPartitionHandle open(std::string_view name) {
    return unwrap(ks.open_partition(name));
  }
  void put(const TransactionalPartitionHandle& p, std::string_view key, std::size_t bytes) {
    auto tx = ks.write_tx();
    tx.insert(p, key, std::string(bytes, 'v'));
    unwrap(std::move(tx).commit([](auto) {}));
  }
  std::size_t journals() const { return inner().read_journal_manager()->items().size(); }
  std::set<std::string, std::less<>> queued() const {
    return inner().read_flush_manager()->get_partitions_with_tasks();
  }
};

TEST(Monitor, PullsTheWatermarkUpWhenNoSnapshotIsOpen) {
  TempDir dir;
  MonitorFixture f(testing::test_config(dir.path()));
  f.inner().seqno_counter().store(1000);
  {
    auto open = f.ks.read_tx();
    EXPECT_FALSE(f.monitor.pass());
    EXPECT_EQ(f.inner().snapshot_tracker()->get_seqno_safe_to_gc(), 0u);
  }
  // The read transaction's released instant stays in the map until a collection; a fresh
  // keyspace has nothing open at all.
  TempDir other;
  MonitorFixture g(testing::test_config(other.path()));
  g.inner().seqno_counter().store(1000);
  g.monitor.pass();
  EXPECT_EQ(g.inner().snapshot_tracker()->get_seqno_safe_to_gc(), 900u);
}

// Journal 0 names a (flush queued) and b; journal 1 names a, b and c. Together they are over
// half the journal budget.
struct JournalFixture : MonitorFixture {
  explicit JournalFixture(const fs::path& p)
      : MonitorFixture(testing::test_config(p).max_journaling_size(100 * MIB)) {}
  TransactionalPartitionHandle a = open("a"), b = open("b"), c = open("c");
  void seal_two_journals() {
    put(a, "k", 10);
    put(b, "k", 10);
    EXPECT_TRUE(unwrap(a.inner().rotate_memtable()));
    put(c, "k", 10);
    EXPECT_TRUE(unwrap(c.inner().rotate_memtable()));
    EXPECT_EQ(journals(), 2u);
  }
};

TEST(Monitor, JournalReductionSealsWhatKeepsTheOldestJournal) {
  TempDir dir;
  JournalFixture f(dir.path());
  f.seal_two_journals();
  std::uint64_t wakes = f.inner().flush_semaphore().available();
  EXPECT_TRUE(f.monitor.pass());
  // b was sealed (a's active memtable was empty); b had no task, so a journal began.
  EXPECT_EQ(f.journals(), 3u);
  EXPECT_EQ(f.queued(), (std::set<std::string, std::less<>>{"a", "b", "c"}));
  EXPECT_EQ(f.inner().read_flush_manager()->task_count(), 3u);
  EXPECT_EQ(f.inner().flush_semaphore().available(), wakes + 1);
  EXPECT_EQ(f.b.inner().tree().active_memtable_size(), 0u);
}

TEST(Monitor, JournalReductionWhenEverySealedPartitionIsQueued) {
  TempDir dir;
  JournalFixture f(dir.path());
  f.put(f.a, "k", 10);
  f.put(f.b, "k", 10);
  EXPECT_TRUE(unwrap(f.a.inner().rotate_memtable()));
  EXPECT_TRUE(unwrap(f.b.inner().rotate_memtable()));
  f.put(f.a, "l", 10);  // journal 0 names a and b, both queued, a holds new writes
  f.put(f.b, "l", 10);
  std::uint64_t wakes = f.inner().flush_semaphore().available();
  f.monitor.pass();
  EXPECT_EQ(f.journals(), 2u);  // no new journal
  // The memtables sealed by the pass are queued all the same.
  EXPECT_EQ(f.inner().read_flush_manager()->task_count(), 4u);
  EXPECT_EQ(f.inner().flush_semaphore().available(), wakes + 1);
  EXPECT_EQ(f.a.inner().tree().active_memtable_size(), 0u);
  // Once the partitions are flushed up to their watermarks, maintenance deletes the journals.
  unwrap(partition::record_flushed_seqno(f.a.inner(), 10));
  unwrap(partition::record_flushed_seqno(f.b.inner(), 10));
  f.monitor.pass();
  EXPECT_EQ(f.journals(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "journals" / "0.sealed"));
}

TEST(Monitor, JournalReductionWithNothingToSealOnlyWakesTheFlusher) {
  TempDir dir;
  JournalFixture f(dir.path());
  f.seal_two_journals();
  f.monitor.pass();  // seals b
  std::uint64_t wakes = f.inner().flush_semaphore().available();
  EXPECT_FALSE(f.monitor.pass());  // nothing left to seal: the thread may idle
  EXPECT_EQ(f.inner().flush_semaphore().available(), wakes + 1);
  EXPECT_EQ(f.journals(), 3u);
}

// A sealed journal that nothing needs but that cannot be deleted does not hide the journals after
// it: what keeps the oldest one still needed is sealed.
TEST(Monitor, JournalReductionLooksPastAJournalItCannotDelete) {
  using Op = fsio::testing::FaultyFileSystem::Op;
  TempDir dir;
  auto files = std::make_shared<fsio::testing::FaultyFileSystem>();
  files->error = EPERM;
  files->fail = [](Op op, const fs::path& p) {
    return op == Op::Remove && p.filename() == "0.sealed";
  };
  MonitorFixture f(
      testing::test_config(dir.path()).max_journaling_size(100 * MIB).file_system(files));
  auto a = f.open("a"), b = f.open("b"), c = f.open("c");
  f.put(a, "k", 10);
  EXPECT_TRUE(unwrap(a.inner().rotate_memtable()));  // journal 0 names a
  unwrap(partition::record_flushed_seqno(a.inner(), 10));
  f.put(b, "k", 10);
  f.put(c, "k", 10);
  EXPECT_TRUE(unwrap(c.inner().rotate_memtable()));  // journal 1 names b (in memory) and c
  ASSERT_EQ(f.journals(), 2u);
  f.monitor.pass();
  EXPECT_EQ(b.inner().tree().active_memtable_size(), 0u);
  EXPECT_TRUE(f.queued().contains("b"));
  EXPECT_TRUE(fs::exists(dir.path() / "journals" / "0.sealed"));
}

// With no sealed journal behind it, an active journal past half the budget is sealed with every
// memtable that holds writes, and goes once they are flushed. A new journal that cannot be begun
// is tried again after its pause, not at every pass.
TEST(Monitor, JournalReductionSealsAnActiveJournalPastHalfTheBudget) {
  using Op = fsio::testing::FaultyFileSystem::Op;
  TempDir dir;
  auto files = std::make_shared<fsio::testing::FaultyFileSystem>();
  std::atomic<bool> refusing = true;
  files->fail = [&](Op op, const fs::path& p) {
    return refusing.load() && op == Op::Rename && p.filename() == "0.sealed";
  };
  MonitorFixture f(testing::test_config(dir.path())
                       .max_journaling_size(1 * MIB)
                       .file_system(files)
                       .retry_pauses(std::chrono::hours(1), std::chrono::hours(1)));
  auto a = f.open("a"), b = f.open("b");
  f.put(a, "k", 300 * KIB);
  f.put(b, "k", 300 * KIB);
  const std::uint64_t renames = files->count(Op::Rename);
  std::uint64_t wakes = f.inner().flush_semaphore().available();
  // The memtables are sealed and queued though no new journal could begin.
  EXPECT_TRUE(f.monitor.pass());
  EXPECT_EQ(f.queued(), (std::set<std::string, std::less<>>{"a", "b"}));
  EXPECT_EQ(f.inner().flush_semaphore().available(), wakes + 1);
  EXPECT_EQ(a.inner().tree().active_memtable_size(), 0u);
  EXPECT_FALSE(f.monitor.pass());
  EXPECT_EQ(files->count(Op::Rename), renames + 1);
  EXPECT_EQ(f.journals(), 0u);

  refusing = false;
  f.inner().errors().succeeded(background::Work::JournalRotation, {});
  EXPECT_TRUE(f.monitor.pass());
  EXPECT_EQ(f.inner().journal().path(), dir.path() / "journals" / "1");
  EXPECT_EQ(f.inner().journal().active_size(), 0u);
  ASSERT_EQ(f.journals(), 1u);
  EXPECT_EQ(f.inner().read_journal_manager()->items()[0].watermarks.size(), 2u);
  EXPECT_FALSE(f.monitor.pass());  // the sealed journal waits for the flushes
  EXPECT_EQ(f.journals(), 1u);
  unwrap(partition::record_flushed_seqno(a.inner(), 0));
  unwrap(partition::record_flushed_seqno(b.inner(), 1));
  f.monitor.pass();
  EXPECT_EQ(f.journals(), 0u);
  EXPECT_LE(f.inner().journal_size(), 1 * MIB);
}

// Writes halted with no progress for the failure limit, while nothing fails that a retry could
// end, poison the journal saying what halted them: the halted writers fail rather than wait. The
// sizes read true: what is held is never shown as its budget.
TEST(Monitor, WritesHaltedWithNoProgressPoisonTheJournalSayingWhy) {
  const struct {
    const char* what;
    std::uint64_t budget;  // of the journals and the write buffer alike
    void (*stick)(MonitorFixture&, const TransactionalPartitionHandle&);
    std::string cause;  // after the folder
  } cases[] = {
      {"a sealed journal that waits for a write no flush brings", 1 * MIB,
       [](MonitorFixture& f, const TransactionalPartitionHandle& b) {
         f.inner().lock_journal_manager()->enqueue(
             {f.inner().config().path() / "journals" / "x", 32 * MIB, {{b.inner(), UINT64_MAX}}});
       },
       "/journals hold 32 MiB, past their budget of 1 MiB, with no progress for 0 s, while no work "
       "failed)"},
      {"memory counted in the write buffer that no memtable holds", 1 * MIB,
       [](MonitorFixture& f, const TransactionalPartitionHandle&) {
         f.inner().write_buffer_size().fetch_add(2 * MIB);
       },
       "Poisoned (the write buffer holds 2 MiB, past its budget of 1 MiB, with no progress for 0 "
       "s, while no work failed)"},
      {"a write buffer a byte past its budget", 64 * MIB,
       [](MonitorFixture& f, const TransactionalPartitionHandle&) {
         f.inner().write_buffer_size().fetch_add(64 * MIB + 1);
       },
       "Poisoned (the write buffer holds 64.01 MiB, past its budget of 64 MiB, with no progress "
       "for 0 s, while no work failed)"},
      {"a budget of no whole MiB", 3 * MIB / 2 + 1,
       [](MonitorFixture& f, const TransactionalPartitionHandle&) {
         f.inner().write_buffer_size().fetch_add(3 * MIB / 2 + 2);
       },
       "Poisoned (the write buffer holds 1.51 MiB, past its budget of 1.50 MiB, with no progress "
       "for 0 s, while no work failed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MonitorFixture f(testing::test_config(dir.path())
                         .max_journaling_size(c.budget)
                         .max_write_buffer_size(c.budget)
                         .failure_limit(std::chrono::milliseconds(0)));
    auto b = f.open("b");
    c.stick(f, b);
    f.monitor.pass();
    ASSERT_TRUE(f.inner().journal().is_poisoned());
    auto tx = f.ks.write_tx();
    tx.insert(b, "k", "v");
    auto r = std::move(tx).commit();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().to_string(), ::testing::EndsWith(c.cause));
  }
}

struct BufferFixture : MonitorFixture {
  explicit BufferFixture(const fs::path& p)
      : MonitorFixture(testing::test_config(p).max_write_buffer_size(64 * KIB)) {}
  TransactionalPartitionHandle a = open("a"), b = open("b"), c = open("c");
  std::uint32_t active(const TransactionalPartitionHandle& p) const {
    return p.inner().tree().active_memtable_size();
  }
};

TEST(Monitor, WriteBufferReductionSealsTheLargestUnqueuedMemtable) {
  TempDir dir;
  BufferFixture f(dir.path());
  f.put(f.b, "k", 12 * KIB);
  f.put(f.a, "k", 20 * KIB);
  f.put(f.c, "k", 12 * KIB);
  EXPECT_TRUE(f.monitor.pass());
  EXPECT_EQ(f.active(f.a), 0u);
  EXPECT_GT(f.active(f.b), 0u);
  EXPECT_GT(f.active(f.c), 0u);
  EXPECT_EQ(f.queued(), (std::set<std::string, std::less<>>{"a"}));
  // 44 KiB held, 20 queued: below half of 64 KiB.
  EXPECT_FALSE(f.monitor.pass());
  EXPECT_GT(f.active(f.b), 0u);
}

TEST(Monitor, WriteBufferReductionSkipsQueuedPartitions) {
  TempDir dir;
  BufferFixture f(dir.path());
  f.put(f.a, "k", 10 * KIB);
  EXPECT_TRUE(unwrap(f.a.inner().rotate_memtable()));
  f.put(f.a, "l", 30 * KIB);
  f.put(f.b, "k", 5 * KIB);
  EXPECT_TRUE(f.monitor.pass());  // 45 of 64 KiB, 10 queued
  EXPECT_GT(f.active(f.a), 0u);
  EXPECT_EQ(f.active(f.b), 0u);
}

TEST(Monitor, WriteBufferReductionWaitsWhileTheJournalsAreOverBudget) {
  TempDir dir;
  MonitorFixture f(testing::test_config(dir.path())
                       .max_write_buffer_size(64 * KIB)
                       .max_journaling_size(32 * MIB));
  auto a = f.open("a");
  auto b = f.open("b");
  // A sealed journal of 32 MiB that waits for b, which has nothing to seal.
  f.inner().lock_journal_manager()->enqueue(
      {dir.path() / "journals" / "x", 32 * MIB, {{b.inner(), UINT64_MAX}}});
  f.put(a, "k", 40 * KIB);
  EXPECT_FALSE(f.monitor.pass());
  EXPECT_GT(a.inner().tree().active_memtable_size(), 40 * KIB);
  f.inner().lock_journal_manager()->clear();
  EXPECT_TRUE(f.monitor.pass());
  EXPECT_EQ(a.inner().tree().active_memtable_size(), 0u);
}

}  // namespace
}  // namespace tundle::monitor
