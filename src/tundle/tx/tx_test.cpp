// Transactions: what each one sees, what a commit publishes, and snapshot bookkeeping.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fsio/testing.h"
#include "sedgeline/tree/tree.h"
#include "testkit/files.h"
#include "tundle/monitor.h"
#include "tundle/partition/partition.h"
#include "tundle/test_util.h"
#include "tundle/tracked_snapshot.h"

namespace tundle::tx {
namespace {

namespace fs = std::filesystem;
using keyspace::TransactionalKeyspace;
using testing::get_string;
using testing::test_config;
using testing::unwrap;
using testkit::TempDir;

struct TxFixture {
  TempDir dir;
  TransactionalKeyspace ks = unwrap(TransactionalKeyspace::open(test_config(dir.path())));
  partition::TransactionalPartitionHandle a = unwrap(ks.open_partition("a"));
  partition::TransactionalPartitionHandle b = unwrap(ks.open_partition("b"));

  void put(const partition::TransactionalPartitionHandle& p, std::string_view k,
           std::string_view v) {
    auto tx = ks.write_tx();
    tx.insert(p, k, v);
    unwrap(std::move(tx).commit());
  }
  sedgeline::SeqNo next_seqno() const { return ks.inner()->seqno_counter().load(); }
};

std::optional<std::string> str(Result<std::optional<brindle::Slice>> r) {
  auto v = unwrap(std::move(r));
  if (!v) return std::nullopt;
  return std::string(v->view());
}

TEST(WriteTransaction, SeesItsOwnWrites) {
  TxFixture f;
  f.put(f.a, "k", "committed");
  auto tx = f.ks.write_tx();
  tx.insert(f.a, "k", "first");
  tx.insert(f.a, "k", "second");
  EXPECT_EQ(str(tx.get(f.a, "k")), "second");
  EXPECT_EQ(str(tx.get(f.b, "k")), std::nullopt);
  tx.remove(f.a, "k");
  EXPECT_EQ(str(tx.get(f.a, "k")), std::nullopt);
  tx.insert(f.a, "k", "third");
  unwrap(std::move(tx).commit());
  EXPECT_EQ(get_string(f.ks.read_tx(), f.a, "k"), "third");
  // One write per key reached the partition.
  auto m = f.a.inner().tree().lock_active_memtable();
  auto it = m.memtable().iter();
  int versions = 0;
  while (it.next()) ++versions;
  EXPECT_EQ(versions, 2);  // "committed" and "third"
}

// One write of a transaction: `value` absent removes the key.
struct TxWrite {
  char partition;  // 'a' or 'b'
  std::string key;
  std::optional<std::string> value;
};

enum class ReadBack { Never, AfterFirstWrite, AfterEachWrite };

// What one committed transaction left: the journal's bytes and the partitions' memtable entries
// ("a:key@seqno=value" or "a:key@seqno del"), as committed and as a reopen replays them.
struct TxOutcome {
  std::string journal;
  std::string entries;
  std::string reopened;
};

std::string dump_entries(const partition::TransactionalPartitionHandle& p) {
  std::string out;
  auto m = p.inner().tree().lock_active_memtable();
  auto it = m.memtable().iter();
  while (auto e = it.next()) {
    out += p.name() + ":" + std::string(e->key.user_key.view()) + "@" +
           std::to_string(e->key.seqno) +
           (e->is_tombstone() ? std::string(" del") : "=" + std::string(e->value.view())) + " ";
  }
  return out;
}

TxOutcome commit_writes(const std::vector<TxWrite>& writes, ReadBack reads) {
  TempDir dir;
  TxOutcome out;
  {
    auto ks = unwrap(TransactionalKeyspace::open(test_config(dir.path())));
    auto a = unwrap(ks.open_partition("a"));
    auto b = unwrap(ks.open_partition("b"));
    auto tx = ks.write_tx();
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const TxWrite& w = writes[i];
      const auto& p = w.partition == 'a' ? a : b;
      if (w.value) {
        tx.insert(p, w.key, *w.value);
      } else {
        tx.remove(p, w.key);
      }
      if (reads == ReadBack::AfterEachWrite || (reads == ReadBack::AfterFirstWrite && i == 0)) {
        EXPECT_EQ(str(tx.get(p, w.key)), w.value) << "write " << i;
      }
    }
    unwrap(std::move(tx).commit());
    out.entries = dump_entries(a) + dump_entries(b);
    // The batch is small: the journal's head holds it, zeros follow.
    std::ifstream journal(dir.path() / "journals" / "0", std::ios::binary);
    out.journal.resize(4096);
    journal.read(out.journal.data(), static_cast<std::streamsize>(out.journal.size()));
    out.journal.erase(out.journal.find_last_not_of('\0') + 1);
  }
  // The journal alone brings the batch back.
  auto ks = unwrap(TransactionalKeyspace::open(test_config(dir.path())));
  out.reopened =
      dump_entries(unwrap(ks.open_partition("a"))) + dump_entries(unwrap(ks.open_partition("b")));
  return out;
}

// Whether or not the transaction reads its writes back, and in whatever order it writes them, the
// commit stores one entry per key, the last write of it, in key order, under one seqno, and the
// journal gets the same bytes.
TEST(WriteTransaction, CommitStoresTheLastWriteOfEachKeyHoweverItWasBuffered) {
  struct Case {
    const char* name;
    std::vector<TxWrite> writes;
    std::string entries;
  };
  std::vector<Case> cases = {
      {"ascending",
       {{'a', "k1", "1"}, {'a', "k2", "2"}, {'a', "k3", "3"}},
       "a:k1@0=1 a:k2@0=2 a:k3@0=3 "},
      {"descending with a rewrite",
       {{'a', "k3", "x"}, {'a', "k1", "y"}, {'a', "k3", "z"}, {'a', "k2", "w"}},
       "a:k1@0=y a:k2@0=w a:k3@0=z "},
      {"same key twice in a row", {{'a', "k", "1"}, {'a', "k", "2"}}, "a:k@0=2 "},
      {"write, remove, write again",
       {{'a', "k", "1"}, {'a', "k", std::nullopt}, {'a', "k", "2"}},
       "a:k@0=2 "},
      {"write then remove",
       {{'a', "k", "1"}, {'a', "j", "2"}, {'a', "k", std::nullopt}},
       "a:j@0=2 a:k@0 del "},
      {"remove of an unwritten key", {{'a', "k", std::nullopt}}, "a:k@0 del "},
      {"prefix keys out of order",
       {{'a', "ab", "1"}, {'a', "a", "2"}, {'a', "abc", "3"}},
       "a:a@0=2 a:ab@0=1 a:abc@0=3 "},
      {"bytes above 0x7f sort after ascii",
       {{'a', "\xff", "1"}, {'a', "z", "2"}},
       "a:z@0=2 a:\xff@0=1 "},
      {"two partitions interleaved",
       {{'a', "k2", "1"},
        {'b', "k1", "2"},
        {'a', "k1", "3"},
        {'b', "k1", "4"},
        {'b', "k0", std::nullopt}},
       "a:k1@0=3 a:k2@0=1 b:k0@0 del b:k1@0=4 "},
  };
  // More rewrites than a sort handles by insertion: an unstable sort keeps a wrong one.
  Case rewrites{"many rewrites of few keys", {}, "a:k0@0=29 a:k1@0=30 a:k2@0=31 a:k3@0=28 "};
  for (int i = 0; i < 32; ++i) {
    rewrites.writes.push_back({'a', "k" + std::to_string((i * 5 + 3) % 4), std::to_string(i)});
  }
  cases.push_back(rewrites);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TxOutcome write_only = commit_writes(c.writes, ReadBack::Never);
    EXPECT_EQ(write_only.entries, c.entries);
    EXPECT_EQ(write_only.reopened, c.entries);
    EXPECT_FALSE(write_only.journal.empty());
    for (ReadBack reads : {ReadBack::AfterFirstWrite, ReadBack::AfterEachWrite}) {
      const TxOutcome read_back = commit_writes(c.writes, reads);
      EXPECT_EQ(read_back.entries, c.entries);
      EXPECT_TRUE(read_back.journal == write_only.journal) << "the journal bytes differ";
      EXPECT_EQ(read_back.reopened, c.entries);
    }
  }
}

// An iterator taken before later writes of its partition sees the memtable they go to, as a read
// does; the commit still stores each key once.
TEST(WriteTransaction, WritesAfterAReadGoWhereTheReadsLook) {
  TxFixture f;
  auto tx = f.ks.write_tx();
  tx.insert(f.a, "b", "1");
  tx.insert(f.a, "a", "2");
  ASSERT_EQ(str(tx.get(f.a, "b")), "1");
  tx.insert(f.a, "b", "3");
  tx.remove(f.a, "a");
  tx.insert(f.a, "c", "4");
  EXPECT_EQ(str(tx.get(f.a, "b")), "3");
  EXPECT_EQ(str(tx.get(f.a, "a")), std::nullopt);
  auto last = unwrap(tx.last_key_value(f.a));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->first.view(), "c");
  unwrap(std::move(tx).commit());
  EXPECT_EQ(dump_entries(f.a), "a:a@0 del a:b@0=3 a:c@0=4 ");
}

TEST(WriteTransaction, DroppedWithoutCommitWritesNothing) {
  TxFixture f;
  {
    auto tx = f.ks.write_tx();
    tx.insert(f.a, "k", "v");
  }
  auto tx = f.ks.write_tx();  // the lock was released
  EXPECT_EQ(str(tx.get(f.a, "k")), std::nullopt);
  EXPECT_EQ(f.next_seqno(), 0u);
  EXPECT_EQ(f.ks.inner()->journal().get_writer()->is_dirty(), false);
}

TEST(WriteTransaction, EmptyCommitDrawsNoSeqno) {
  TxFixture f;
  unwrap(f.ks.write_tx().commit());
  EXPECT_EQ(f.next_seqno(), 0u);
  f.put(f.a, "k", "v");
  f.put(f.a, "k", "w");
  EXPECT_EQ(f.next_seqno(), 2u);
}

TEST(ReadTransaction, SeesExactlyTheCommitsBeforeIt) {
  TxFixture f;
  f.put(f.a, "k", "old");
  auto before = f.ks.read_tx();
  auto tx = f.ks.write_tx();
  tx.insert(f.a, "k", "new");
  tx.insert(f.b, "k", "new");
  unwrap(std::move(tx).commit());
  auto after = f.ks.read_tx();
  EXPECT_EQ(get_string(before, f.a, "k"), "old");
  EXPECT_EQ(get_string(before, f.b, "k"), std::nullopt);
  EXPECT_EQ(get_string(after, f.a, "k"), "new");
  EXPECT_EQ(get_string(after, f.b, "k"), "new");
}

TEST(ReadTransaction, SnapshotInstantIsExclusive) {
  TxFixture f;
  f.put(f.a, "k", "v");  // seqno 0
  f.put(f.a, "k", "w");  // seqno 1
  auto at = [&](sedgeline::SeqNo i) {
    auto s = f.a.inner().snapshot_at(i);
    return str(s.get("k"));
  };
  EXPECT_EQ(at(0), std::nullopt);
  EXPECT_EQ(at(1), "v");
  EXPECT_EQ(at(2), "w");
  EXPECT_EQ(f.ks.inner()->snapshot_tracker()->open_count(1), 0u);  // released again
}

TEST(Commit, FailedJournalWriteConsumesItsSeqno) {
  TxFixture f;
  f.put(f.a, "k", "v");
  std::string lost;
  auto failing = std::make_unique<testing::MemoryFile>(lost);
  failing->fail_at = 0;
  auto real = f.ks.inner()->journal().get_writer()->replace_file(
      journal::writer::JournalFile(std::move(failing)));
  auto tx = f.ks.write_tx();
  tx.insert(f.a, "big", std::string(10000, 'x'));  // written straight through
  auto r = std::move(tx).commit();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Error::Kind::Io);
  EXPECT_FALSE(f.ks.inner()->journal().is_poisoned());
  f.ks.inner()->journal().get_writer()->replace_file(std::move(real));
  EXPECT_EQ(get_string(f.ks.read_tx(), f.a, "big"), std::nullopt);
  f.put(f.a, "k", "w");
  EXPECT_EQ(f.next_seqno(), 3u);
}

TEST(Commit, FailedJournalFlushPoisonsTheKeyspace) {
  TxFixture f;
  std::string lost;
  auto failing = std::make_unique<testing::MemoryFile>(lost);
  failing->fail_at = 0;
  auto real = f.ks.inner()->journal().get_writer()->replace_file(
      journal::writer::JournalFile(std::move(failing)));
  auto tx = f.ks.write_tx();
  tx.insert(f.a, "k", "v");
  auto r = std::move(tx).commit();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Poisoned (injected: Input/output error)");
  EXPECT_EQ(f.ks.inner()->write_buffer_size().load(), 0u);
  // The batch is in memory and visible; nothing is written any more.
  EXPECT_EQ(get_string(f.ks.read_tx(), f.a, "k"), "v");
  auto again = f.ks.write_tx();
  again.insert(f.b, "k", "w");
  EXPECT_EQ(std::move(again).commit().error().to_string(),
            "Poisoned (injected: Input/output error)");
  EXPECT_EQ(f.next_seqno(), 1u);
  f.ks.inner()->journal().get_writer()->replace_file(std::move(real));
}

// A batch whose failed write cannot be cut away again would leave later batches behind
// garbage: the keyspace is poisoned by the write's error, which later commits name.
TEST(Commit, AFailedWriteThatCannotBeUndonePoisonsTheKeyspace) {
  TxFixture f;
  std::string lost;
  auto failing = std::make_unique<testing::MemoryFile>(lost);
  failing->fail_at = 0;
  failing->partial = 100;
  failing->fail_truncate = true;
  auto real = f.ks.inner()->journal().get_writer()->replace_file(
      journal::writer::JournalFile(std::move(failing)));
  auto tx = f.ks.write_tx();
  tx.insert(f.a, "big", std::string(10000, 'x'));
  auto r = std::move(tx).commit();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Io(injected: Input/output error)");
  ASSERT_TRUE(f.ks.inner()->journal().is_poisoned());
  auto again = f.ks.write_tx();
  again.insert(f.b, "k", "w");
  EXPECT_EQ(std::move(again).commit().error().to_string(),
            "Poisoned (injected: Input/output error)");
  f.ks.inner()->journal().get_writer()->replace_file(std::move(real));
}

// A file system that fails under an open keyspace, as one does when its disk dies or it is shut
// down, at a write of the journal or at any of the ways a journal file is synced (the new one a
// rotation makes included). A sync fails once,
// as Linux reports a writeback error once per open file: the next sync of the file succeeds,
// although the bytes never reached the disk. After the failure no commit is acknowledged (not even
// the one under whose write stall it came), each fails naming it, no sync of the journal reports
// success and no rotation seals the journal as complete; reopened, the database serves every
// acknowledged batch. The journal's space is reserved ahead of its writes, as where the file
// system can reserve it.
TEST(Commit, NoCommitIsAcknowledgedAfterTheJournalFailed) {
  using Op = fsio::testing::FaultyFileSystem::Op;
  struct Opened {
    TransactionalKeyspace ks;
    partition::TransactionalPartitionHandle a, b;
    Result<void> commit(std::string_view key, std::size_t bytes = 1) {
      auto tx = ks.write_tx();
      tx.insert(a, key, std::string(bytes, 'v'));
      return std::move(tx).commit([](auto) {});
    }
  };
  struct Case {
    const char* what;
    Op op;  // fails on the active journal: a sync once, a write from then on
    std::function<void(Opened&)> prepare;
    std::function<std::optional<Result<void>>(Opened&)> fail;  // a commit's result, if it made one
    std::optional<std::uint16_t> fsync_ms = std::nullopt;
    std::uint32_t memtable_size = 16 * 1024 * 1024;
    bool next_journal = false;  // fails on the journal a rotation makes, not the active one
  };
  auto nothing = [](Opened&) {};
  const Case cases[] = {
      {"a write", Op::Write, nothing, [](Opened& o) { return o.commit("failed"); }},
      {"a rotation's sync, as a memtable is sealed", Op::Sync, nothing,
       [](Opened& o) {
         EXPECT_FALSE(o.a.inner().rotate_memtable().has_value());
         return std::nullopt;
       }},
      {"the sync of the next journal, as a memtable is sealed", Op::Sync, nothing,
       [](Opened& o) {
         EXPECT_FALSE(o.a.inner().rotate_memtable().has_value());
         return std::nullopt;
       },
       std::nullopt, 16 * 1024 * 1024, true},
      {"a rotation's sync in a commit's write stall", Op::Sync, nothing,
       [](Opened& o) { return o.commit("failed", 2000); }, std::nullopt, 1000},
      {"a rotation's sync in the monitor's journal reduction", Op::Sync,
       [](Opened& o) { unwrap(o.a.inner().rotate_memtable()); },  // b keeps journal 0 alive
       [](Opened& o) {
         monitor::Monitor(o.ks.inner()).reduce_journal();
         return std::nullopt;
       }},
      {"the syncer's sync", Op::Sync, nothing,
       [](Opened& o) {
         while (!o.ks.inner()->journal().is_poisoned()) std::this_thread::yield();
         return std::nullopt;
       },
       1},
      {"a commit's own sync", Op::Sync, nothing,
       [](Opened& o) -> std::optional<Result<void>> {
         write::BaseTransaction tx(
             o.ks, snapshot_nonce::SnapshotNonce::current(o.ks.inner()->snapshot_tracker()),
             journal::writer::PersistMode::SyncAll);
         tx.insert(o.a, "failed", "v");
         return std::move(tx).commit();
       }},
      {"a flush of the journal", Op::Sync, nothing,
       [](Opened& o) {
         EXPECT_FALSE(o.ks.inner()->journal().flush().has_value());
         return std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto files = std::make_shared<fsio::testing::FaultyFileSystem>();
    files->real_syncs = false;
    fs::path journal, failing;
    std::atomic<bool> armed = false, failed = false;
    files->fail = [&](Op op, const fs::path& p) {
      if (!armed.load() || op != c.op || p != failing) return false;
      return !failed.exchange(true) || op == Op::Write;
    };
    {
      tundle::partition::options::CreateOptions small;
      small.max_memtable_size = c.memtable_size;
      auto ks = unwrap(TransactionalKeyspace::open(
          test_config(dir.path()).file_system(files).fsync_ms(c.fsync_ms)));
      Opened o{ks, unwrap(ks.open_partition("a", small)), unwrap(ks.open_partition("b"))};
      unwrap(o.commit("before"));
      auto tx = ks.write_tx();
      tx.insert(o.b, "kept", "v");
      unwrap(std::move(tx).commit());
      c.prepare(o);
      journal = ks.inner()->journal().path();
      failing = c.next_journal
                    ? journal.parent_path() / std::to_string(std::stoull(journal.filename()) + 1)
                    : journal;
      armed = true;
      auto r = c.fail(o);
      ASSERT_TRUE(failed) << "the failure was not met";
      if (r) {
        EXPECT_FALSE(r->has_value()) << "acknowledged after the journal failed";
      }
      EXPECT_TRUE(ks.inner()->journal().is_poisoned());
      const std::string poisoned = "Poisoned (injected failure at " + failing.string() + ": ";
      auto later = o.commit("later");
      EXPECT_EQ(later ? "acknowledged" : later.error().to_string().substr(0, poisoned.size()),
                poisoned);
      EXPECT_FALSE(ks.inner()->journal().flush().has_value()) << "a later sync succeeded";
      {
        auto writer = ks.inner()->journal().get_writer();
        EXPECT_FALSE(ks.inner()->lock_journal_manager()->rotate_journal(*writer, {}).has_value());
      }
      EXPECT_TRUE(fs::exists(journal)) << "sealed after the failure";
      armed = false;
    }
    auto ks = unwrap(TransactionalKeyspace::open(test_config(dir.path())));
    auto a = unwrap(ks.open_partition("a"));
    EXPECT_EQ(get_string(ks.read_tx(), a, "before"), "v");
    EXPECT_EQ(get_string(ks.read_tx(), unwrap(ks.open_partition("b")), "kept"), "v");
    EXPECT_EQ(get_string(ks.read_tx(), a, "later"), std::nullopt);
  }
}

TEST(Commit, ManualJournalPersistLeavesTheBatchBuffered) {
  for (bool manual : {false, true}) {
    TempDir dir;
    auto ks =
        unwrap(TransactionalKeyspace::open(test_config(dir.path()).manual_journal_persist(manual)));
    auto p = unwrap(ks.open_partition("p"));
    auto tx = ks.write_tx();
    tx.insert(p, "k", "v");
    unwrap(std::move(tx).commit());
    EXPECT_EQ(ks.inner()->journal().get_writer()->is_dirty(), manual);
    char first = 'x';
    std::ifstream(dir.path() / "journals" / "0", std::ios::binary).read(&first, 1);
    EXPECT_EQ(first, manual ? '\0' : '\x01');  // zero preallocation, or a Start marker
  }
}

TEST(Commit, OversizedMemtableIsSealedWithANewJournal) {
  TempDir dir;
  auto ks = unwrap(TransactionalKeyspace::open(test_config(dir.path())));
  tundle::partition::options::CreateOptions small;
  small.max_memtable_size = 1000;
  auto p = unwrap(ks.open_partition("p", small));
  std::vector<std::chrono::nanoseconds> sleeps;
  auto sleeper = [&](std::chrono::nanoseconds d) { sleeps.push_back(d); };
  for (int i = 0; i < 3; ++i) {
    auto tx = ks.write_tx();
    tx.insert(p, "k" + std::to_string(i), std::string(400, 'v'));
    unwrap(std::move(tx).commit(sleeper));
  }
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(fs::exists(dir.path() / "journals" / "0.sealed"));
  EXPECT_TRUE(fs::exists(dir.path() / "journals" / "1"));
  EXPECT_EQ(p.inner().tree().active_memtable_size(), 0u);
  EXPECT_EQ(ks.inner()->read_flush_manager()->task_count(), 1u);
  EXPECT_EQ(ks.inner()->flush_semaphore().available(), 1u);
  EXPECT_EQ(get_string(ks.read_tx(), p, "k0"), std::string(400, 'v'));
  // Rotating an empty memtable does nothing.
  EXPECT_FALSE(unwrap(p.inner().rotate_memtable()));
  EXPECT_FALSE(fs::exists(dir.path() / "journals" / "1.sealed"));
  EXPECT_EQ(ks.inner()->flush_semaphore().available(), 1u);
}

TEST(SnapshotTracker, CollectsAtEveryFiftiethRelease) {
  auto counter = std::make_shared<std::atomic<sedgeline::SeqNo>>(1000);
  auto tracker = std::make_shared<snapshot_tracker::SnapshotTrackerInner>(counter);
  // Released instants 900..948 stay in the map with count 0 until a collection.
  for (sedgeline::SeqNo i = 900; i < 949; ++i) {
    snapshot_nonce::SnapshotNonce::at(tracker, i);
  }
  EXPECT_EQ(tracker->entry_count(), 49u);
  EXPECT_EQ(tracker->get_seqno_safe_to_gc(), 0u);
  // The 50th release collects: all lie within 50 of it, so all stay; the lowest sets the mark.
  snapshot_nonce::SnapshotNonce::at(tracker, 949);
  EXPECT_EQ(tracker->entry_count(), 50u);
  EXPECT_EQ(tracker->get_seqno_safe_to_gc(), 899u);

  // An open snapshot holds the mark down; released ones more than 50 behind go.
  auto held = snapshot_nonce::SnapshotNonce::at(tracker, 920);
  for (sedgeline::SeqNo i = 0; i < 50; ++i) snapshot_nonce::SnapshotNonce::at(tracker, 990);
  EXPECT_EQ(tracker->release_count(), 100u);
  EXPECT_EQ(tracker->entry_count(), 11u);  // 920 (open), 941..949 and 990
  EXPECT_EQ(tracker->open_count(920), 1u);
  EXPECT_EQ(tracker->get_seqno_safe_to_gc(), 919u);
}

TEST(SnapshotTracker, CollectionThatRemovesEverythingKeepsTheMark) {
  auto counter = std::make_shared<std::atomic<sedgeline::SeqNo>>(1000);
  auto tracker = std::make_shared<snapshot_tracker::SnapshotTrackerInner>(counter);
  tracker->pull_up(100);  // nothing open: the monitor's pull-up
  EXPECT_EQ(tracker->get_seqno_safe_to_gc(), 900u);
  for (int i = 0; i < 50; ++i) snapshot_nonce::SnapshotNonce::at(tracker, 0);
  EXPECT_EQ(tracker->entry_count(), 0u);
  EXPECT_EQ(tracker->get_seqno_safe_to_gc(), 900u);
  // With a snapshot open the pull-up leaves the mark alone.
  counter->store(5000);
  auto open = snapshot_nonce::SnapshotNonce::current(tracker);
  tracker->pull_up(100);
  EXPECT_EQ(tracker->get_seqno_safe_to_gc(), 900u);
}

TEST(SnapshotTracker, MarkStaysBelowTheCounterOfTheCollection) {
  auto counter = std::make_shared<std::atomic<sedgeline::SeqNo>>(10);
  auto tracker = std::make_shared<snapshot_tracker::SnapshotTrackerInner>(counter);
  for (int i = 0; i < 50; ++i) snapshot_nonce::SnapshotNonce::at(tracker, 40);
  EXPECT_EQ(tracker->get_seqno_safe_to_gc(), 9u);
}

TEST(SnapshotTracker, TransactionsHoldTheirInstant) {
  TxFixture f;
  f.put(f.a, "k", "v");
  auto tracker = f.ks.inner()->snapshot_tracker();
  {
    auto r = f.ks.read_tx();
    auto w = f.ks.write_tx();
    EXPECT_EQ(r.instant(), 1u);
    EXPECT_EQ(tracker->open_count(1), 2u);
  }
  EXPECT_EQ(tracker->open_count(1), 0u);
}

// Readers never see one partition of a two-partition batch without the other, while the writer
// commits and the memtables are sealed under them.
TEST(Visibility, NoReaderSeesHalfABatch) {
  TempDir dir;
  // Every sealed memtable seals a journal (32 MiB counted); nothing flushes them here.
  auto ks = unwrap(
      TransactionalKeyspace::open(test_config(dir.path()).max_journaling_size(UINT64_MAX / 4)));
  tundle::partition::options::CreateOptions small;
  small.max_memtable_size = 16 * 1024;
  auto a = unwrap(ks.open_partition("a", small));
  auto b = unwrap(ks.open_partition("b", small));
  constexpr int COMMITS = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto tx = ks.read_tx();
        auto va = testing::get_string(tx, a, "k");
        auto vb = testing::get_string(tx, b, "k");
        if (va != vb) failures.fetch_add(1);
        // A later snapshot never sees an older value.
        auto later = ks.read_tx();
        auto wa = testing::get_string(later, a, "k");
        if (va && (!wa || std::stoi(*wa) < std::stoi(*va))) failures.fetch_add(1);
      }
    });
  }
  auto noop = [](std::chrono::nanoseconds) {};
  for (int i = 0; i < COMMITS; ++i) {
    auto tx = ks.write_tx();
    tx.insert(a, "k", std::to_string(i));
    tx.insert(b, "k", std::to_string(i));
    tx.insert(a, "pad" + std::to_string(i % 50), std::string(100, 'p'));
    unwrap(std::move(tx).commit(noop));
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(ks.inner()->read_flush_manager()->task_count(), 10u);
}

}  // namespace
}  // namespace tundle::tx
