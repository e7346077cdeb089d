// Opening, recovering and closing a keyspace folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "fsio/testing.h"
#include "testkit/files.h"
#include "tundle/journal/manager.h"
#include "tundle/partition/partition.h"
#include "tundle/test_util.h"

namespace tundle {
namespace {

namespace fs = std::filesystem;
using testing::test_config;
using testing::unwrap;
using testkit::TempDir;
using tx::keyspace::TransactionalKeyspace;
using namespace std::chrono_literals;
using Op = fsio::testing::FaultyFileSystem::Op;

TransactionalKeyspace open(const fs::path& p) {
  return unwrap(TransactionalKeyspace::open(test_config(p)));
}

void put(TransactionalKeyspace& ks, const tx::partition::TransactionalPartitionHandle& p,
         std::string_view key, std::string_view value) {
  auto tx = ks.write_tx();
  tx.insert(p, key, value);
  unwrap(std::move(tx).commit());
}

TEST(KeyspaceOpen, FreshFolderLayout) {
  TempDir dir;
  const fs::path db = dir.path() / "data" / "db";
  {
    auto ks = open(db);
    EXPECT_EQ(testkit::read_all(db / "version"), std::string("TND\x02", 4));
    EXPECT_EQ(fs::file_size(db / "journals" / "0"), 32u * 1024 * 1024);
    EXPECT_EQ(testkit::read_all(db / "journals" / "0"), std::string(32u * 1024 * 1024, '\0'));
    EXPECT_TRUE(fs::is_empty(db / "partitions"));
    EXPECT_EQ(ks.inner()->seqno_counter().load(), 0u);
    EXPECT_EQ(ks.keyspace().thread_count(), 1u);  // the monitor
    unwrap(ks.open_partition("devices"));
    for (const auto& d : {dir.path() / "data", db, db / "journals", db / "partitions"}) {
      EXPECT_EQ(testkit::mode_of(d), 0700u) << d;
    }
    for (const auto& f : {db / "version", db / "lock", db / "journals" / "0",
                          db / "partitions" / "devices" / "config"}) {
      EXPECT_EQ(testkit::mode_of(f), 0600u) << f;
    }
    // The trees' own files and folders inside the partition too.
    for (const auto& e : fs::recursive_directory_iterator(db)) {
      EXPECT_EQ(testkit::mode_of(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
    }
  }
  // Everything found again; nothing new was written.
  auto ks = open(db);
  EXPECT_EQ(ks.inner()->read_partitions()->size(), 1u);
}

TEST(KeyspaceOpen, VersionFile) {
  struct Case {
    std::string bytes;
    const char* outcome;
  } cases[] = {
      {"TND", "reading version: InvalidVersion(None)"},
      {"TNX\x02", "reading version: InvalidVersion(None)"},
      {std::string("TND\x01", 4), "reading version: InvalidVersion(V1)"},
      {std::string("TND\x03", 4), "reading version: InvalidVersion(None)"},
      {std::string("TND\x02zz", 6), "ok"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    { open(dir.path()); }
    testkit::write_file(dir.path() / "version", c.bytes);
    auto ks = TransactionalKeyspace::open(test_config(dir.path()));
    EXPECT_EQ(ks ? "ok" : ks.error().to_string(), c.outcome);
  }
}

TEST(KeyspaceOpen, SecondOpenOfTheSameFolderFails) {
  TempDir dir;
  auto first = open(dir.path());
  auto second = TransactionalKeyspace::open(test_config(dir.path()));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), error::Error::Kind::Io);
  EXPECT_NE(second.error().to_string().find("in use by another open keyspace"), std::string::npos);
  // Nothing of the first was touched.
  EXPECT_EQ(testkit::read_all(dir.path() / "version"), std::string("TND\x02", 4));
}

TEST(KeyspaceOpen, ReopenReplaysCommitsAndContinuesTheSeqnos) {
  TempDir dir;
  {
    auto ks = open(dir.path());
    auto a = unwrap(ks.open_partition("a"));
    auto b = unwrap(ks.open_partition("b"));
    put(ks, a, "k1", "v1");
    auto tx = ks.write_tx();
    tx.insert(a, "k2", "v2");
    tx.insert(b, "k1", "w1");
    tx.remove(a, "k1");
    unwrap(std::move(tx).commit());
    EXPECT_EQ(ks.inner()->seqno_counter().load(), 2u);
  }
  auto ks = open(dir.path());
  EXPECT_EQ(ks.inner()->seqno_counter().load(), 2u);
  auto a = unwrap(ks.open_partition("a"));
  auto b = unwrap(ks.open_partition("b"));
  auto rtx = ks.read_tx();
  EXPECT_EQ(testing::get_string(rtx, a, "k1"), std::nullopt);
  EXPECT_EQ(testing::get_string(rtx, a, "k2"), "v2");
  EXPECT_EQ(testing::get_string(rtx, b, "k1"), "w1");
  EXPECT_EQ(ks.inner()->write_buffer_size().load(),
            a.inner().tree().active_memtable_size() + b.inner().tree().active_memtable_size());
  // The active journal was cut back to its batches and is appended to.
  put(ks, a, "k3", "v3");
  EXPECT_EQ(ks.inner()->seqno_counter().load(), 3u);
}

TEST(KeyspaceOpen, EmptyJournalsFolderStartsJournalOne) {
  TempDir dir;
  { open(dir.path()); }
  fs::remove(dir.path() / "journals" / "0");
  auto ks = open(dir.path());
  EXPECT_EQ(fs::file_size(dir.path() / "journals" / "1"), 32u * 1024 * 1024);
  EXPECT_EQ(ks.inner()->journal().path(), dir.path() / "journals" / "1");
}

TEST(KeyspaceOpen, SealedJournalsAreReplayedAndQueuedForFlushing) {
  TempDir dir;
  {
    auto ks = open(dir.path());
    auto a = unwrap(ks.open_partition("a"));
    put(ks, a, "k1", "v1");
    ASSERT_TRUE(unwrap(a.inner().rotate_memtable()));
    put(ks, a, "k2", "v2");
  }
  EXPECT_TRUE(fs::exists(dir.path() / "journals" / "0.sealed"));
  EXPECT_TRUE(fs::exists(dir.path() / "journals" / "1"));
  auto ks = open(dir.path());
  auto a = unwrap(ks.open_partition("a"));
  auto tasks = ks.inner()->read_flush_manager()->collect_tasks(10);
  ASSERT_EQ(tasks["a"].size(), 1u);
  EXPECT_EQ(tasks["a"][0]->sealed_memtable->get_highest_seqno(), 0u);
  auto journals = ks.inner()->read_journal_manager();
  ASSERT_EQ(journals->items().size(), 1u);
  EXPECT_EQ(journals->items()[0].size, 32u * 1024 * 1024);  // as found, before the cut
  ASSERT_EQ(journals->items()[0].watermarks.size(), 1u);
  EXPECT_EQ(journals->items()[0].watermarks[0].lsn, 0u);
  auto rtx = ks.read_tx();
  EXPECT_EQ(testing::get_string(rtx, a, "k1"), "v1");
  EXPECT_EQ(testing::get_string(rtx, a, "k2"), "v2");
}

// A journal whose writes the partition already flushed replays nothing into memory, queues no
// flush, and is still listed for maintenance, which deletes it.
TEST(KeyspaceOpen, FlushedJournalIsNotReplayedAgain) {
  TempDir dir;
  {
    auto ks = open(dir.path());
    auto a = unwrap(ks.open_partition("a"));
    put(ks, a, "k1", "v1");
    ASSERT_TRUE(unwrap(a.inner().rotate_memtable()));
    // As the compaction of a first-in first-out partition records before it drops segments.
    unwrap(partition::record_flushed_seqno(a.inner(), 0));
  }
  auto ks = open(dir.path());
  auto a = unwrap(ks.open_partition("a"));
  EXPECT_EQ(ks.inner()->read_flush_manager()->task_count(), 0u);
  EXPECT_EQ(testing::get_string(ks.read_tx(), a, "k1"), std::nullopt);
  EXPECT_EQ(ks.inner()->seqno_counter().load(), 1u);
  auto journals = ks.inner()->lock_journal_manager();
  ASSERT_EQ(journals->items().size(), 1u);
  unwrap(journals->maintenance());
  EXPECT_TRUE(journals->items().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "journals" / "0.sealed"));
}

TEST(KeyspaceOpen, MaintenanceDeletesOnlyFromTheOldestOn) {
  TempDir dir;
  auto ks = open(dir.path());
  auto a = unwrap(ks.open_partition("a"));
  auto b = unwrap(ks.open_partition("b"));
  put(ks, a, "k", "1");
  ASSERT_TRUE(unwrap(a.inner().rotate_memtable()));  // journal 0: a up to 0
  put(ks, b, "k", "2");
  ASSERT_TRUE(unwrap(b.inner().rotate_memtable()));  // journal 1: b up to 1
  unwrap(partition::record_flushed_seqno(b.inner(), 1));
  auto journals = ks.inner()->lock_journal_manager();
  unwrap(journals->maintenance());
  EXPECT_EQ(journals->items().size(), 2u);
  unwrap(partition::record_flushed_seqno(a.inner(), 0));
  unwrap(journals->maintenance());
  EXPECT_TRUE(journals->items().empty());
  EXPECT_EQ(journals->disk_space(), 0u);
}

// A sealed journal that cannot be removed is passed over, kept and counted, and removed by a later
// maintenance; the journals after it go meanwhile, unless one before them is still needed.
TEST(KeyspaceOpen, MaintenanceGoesPastAJournalItCannotRemove) {
  TempDir dir;
  auto files = std::make_shared<fsio::testing::FaultyFileSystem>();
  std::atomic<bool> refusing = true;
  files->error = EPERM;
  files->fail = [&](Op op, const fs::path& p) {
    return refusing.load() && op == Op::Remove && p.filename() == "0.sealed";
  };
  auto ks = unwrap(TransactionalKeyspace::open(test_config(dir.path()).file_system(files)));
  auto a = unwrap(ks.open_partition("a"));
  auto b = unwrap(ks.open_partition("b"));
  for (int i = 0; i < 4; ++i) {
    const auto& p = i == 2 ? b : a;  // journal 2 waits for b
    put(ks, p, "k" + std::to_string(i), "v");
    ASSERT_TRUE(unwrap(p.inner().rotate_memtable()));
  }
  unwrap(partition::record_flushed_seqno(a.inner(), 3));
  auto journals = ks.inner()->lock_journal_manager();
  const std::uint64_t each = journals->items()[0].size;
  auto r = journals->maintenance();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr("0.sealed: Operation not permitted"));
  auto listed = [&] {
    std::vector<std::string> names;
    for (const auto& item : journals->items()) names.push_back(item.path.filename());
    return names;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"0.sealed", "2.sealed", "3.sealed"}));
  EXPECT_EQ(journals->disk_space(), 3 * each);
  EXPECT_FALSE(fs::exists(dir.path() / "journals" / "1.sealed"));

  unwrap(partition::record_flushed_seqno(b.inner(), 2));
  EXPECT_FALSE(journals->maintenance().has_value());
  EXPECT_EQ(listed(), (std::vector<std::string>{"0.sealed"}));
  EXPECT_EQ(journals->disk_space(), each);
  refusing = false;
  unwrap(journals->maintenance());
  EXPECT_TRUE(journals->items().empty());
  EXPECT_EQ(journals->disk_space(), 0u);
}

TEST(KeyspaceOpen, PartitionFolders) {
  TempDir dir;
  {
    auto ks = open(dir.path());
    unwrap(ks.open_partition("gone"));
    unwrap(ks.open_partition("kept"));
    auto p = unwrap(ks.open_partition("half"));
  }
  const fs::path parts = dir.path() / "partitions";
  testkit::write_file(parts / "gone" / ".deleted", "");
  fs::remove(parts / "half" / "manifest");
  {
    auto ks = open(dir.path());
    EXPECT_FALSE(fs::exists(parts / "gone"));
    EXPECT_FALSE(fs::exists(parts / "half"));
    EXPECT_EQ(ks.inner()->read_partitions()->size(), 1u);
    // A deleted name is free again.
    unwrap(ks.open_partition("gone"));
    EXPECT_TRUE(fs::exists(parts / "gone" / "manifest"));
  }

  testkit::write_file(parts / "stray", "");
  auto stray = TransactionalKeyspace::open(test_config(dir.path()));
  ASSERT_FALSE(stray.has_value());
  EXPECT_NE(stray.error().to_string().find("Found stray file in partitions folder"),
            std::string::npos);
  fs::remove(parts / "stray");

  // As an earlier build wrote it (no checksum), with a tree type no build writes.
  std::string record = testkit::read_all(parts / "kept" / "config");
  record = "TND\x02" + record.substr(4, record.size() - 12);
  record[5] = 2;
  testkit::write_file(parts / "kept" / "config", record);
  auto bad = TransactionalKeyspace::open(test_config(dir.path()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "reading partitions/kept/config of table kept: Decode(InvalidTag(\"TreeType\", 2))");
}

TEST(KeyspaceOpen, OpenPartition) {
  TempDir dir;
  auto ks = open(dir.path());
  partition::options::CreateOptions fifo;
  fifo.compaction_strategy = partition::options::Fifo{1024, std::nullopt};
  auto first = unwrap(ks.open_partition("aZ0_-.#$", fifo));
  auto config = dir.path() / "partitions" / "aZ0_-.#$" / "config";
  auto written = fs::last_write_time(config);
  auto again = unwrap(ks.open_partition("aZ0_-.#$", {}));
  EXPECT_EQ(first.inner(), again.inner());
  EXPECT_EQ(again.inner().inner().options, fifo);
  EXPECT_EQ(fs::last_write_time(config), written);

  fs::create_directories(dir.path() / "partitions" / "dead");
  testkit::write_file(dir.path() / "partitions" / "dead" / ".deleted", "");
  auto dead = ks.open_partition("dead");
  ASSERT_FALSE(dead.has_value());
  EXPECT_EQ(dead.error().to_string(), "PartitionDeleted");
  EXPECT_FALSE(fs::exists(dir.path() / "partitions" / "dead" / "config"));
}

// A table made anew survives a crash as soon as it can be written to: its folder's name in
// "partitions" is synced before the handle is given out, after the tree in it is complete.
// Replay skips what the journals hold for a table it does not find.
TEST(KeyspaceOpen, ANewPartitionsFolderIsDurableBeforeItIsWritten) {
  using Op = fsio::testing::FaultyFileSystem::Op;
  TempDir dir;
  auto files = std::make_shared<fsio::testing::FaultyFileSystem>();
  // Declared before the keyspace: its last sync, as it closes, is recorded too.
  std::mutex mutex;
  std::vector<std::pair<Op, fs::path>> ops;
  auto ks =
      unwrap(tx::keyspace::TransactionalKeyspace::open(test_config(dir.path()).file_system(files)));
  files->fail = [&](Op op, const fs::path& p) {
    std::lock_guard lock(mutex);
    ops.emplace_back(op, p);
    return false;
  };
  unwrap(ks.open_partition("t"));
  std::lock_guard lock(mutex);
  const auto manifest = std::find_if(ops.begin(), ops.end(), [&](const auto& o) {
    return o.first == Op::Rename && o.second == dir.path() / "partitions" / "t" / "manifest";
  });
  ASSERT_NE(manifest, ops.end());
  EXPECT_NE(std::find(manifest, ops.end(), std::pair{Op::SyncDir, dir.path() / "partitions"}),
            ops.end());
}

// The settings given as numbers reach the trees: every partition shares one cache and one table
// of the given sizes.
TEST(KeyspaceOpen, CacheSizesAndOpenFileLimitsReachEveryTree) {
  TempDir dir;
  auto ks = unwrap(tx::keyspace::TransactionalKeyspace::open(test_config(dir.path())
                                                                 .block_cache_bytes(3 << 20)
                                                                 .blob_cache_bytes(5 << 20)
                                                                 .max_open_files(7, 2)));
  auto a = unwrap(ks.open_partition("a"));
  auto b = unwrap(ks.open_partition("b"));
  const sedgeline::config::Config& tree = a.inner().inner().tree.index_tree().config();
  EXPECT_EQ(tree.block_cache()->capacity(), 3u << 20);
  EXPECT_EQ(tree.blob_cache()->capacity(), 5u << 20);
  EXPECT_EQ(tree.descriptor_table()->limit(), 7u);
  EXPECT_EQ(tree.descriptor_table()->concurrency(), 2u);
  const sedgeline::config::Config& other = b.inner().inner().tree.index_tree().config();
  EXPECT_EQ(other.block_cache(), tree.block_cache());
  EXPECT_EQ(other.descriptor_table(), tree.descriptor_table());
}

TEST(KeyspaceOpenDeathTest, PartitionNameOutsideTheAllowedCharacters) {
  TempDir dir;
  for (const char* name : {"a b", "a/b"}) {
    EXPECT_EXIT(
        {
          auto ks = open(dir.path());
          (void)ks.open_partition(name);
        },
        ::testing::ExitedWithCode(101), "assertion failed: is_valid_partition_name\\(name\\)");
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "partitions"));
}

TEST(KeyspaceClose, CleanPathOnDrop) {
  TempDir dir;
  const fs::path db = dir.path() / "db";
  {
    auto ks = unwrap(TransactionalKeyspace::open(test_config(db).clean_path_on_drop(true)));
    unwrap(ks.open_partition("p"));
  }
  EXPECT_FALSE(fs::exists(db));
}

TEST(KeyspaceClose, DeletedPartitionRemovesItsFilesWithItsLastHandle) {
  TempDir dir;
  auto ks = open(dir.path());
  {
    auto p = unwrap(ks.open_partition("p"));
    p.inner().inner().is_deleted.store(true);
    ks.inner()->lock_partitions()->erase("p");
    EXPECT_TRUE(fs::exists(dir.path() / "partitions" / "p"));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "partitions" / "p"));
}

TEST(KeyspaceClose, BackgroundThreadsAreJoined) {
  TempDir dir;
  auto inner = [&] {
    auto ks = unwrap(TransactionalKeyspace::open(
        config::Config(dir.path()).flush_workers(2).compaction_workers(3).fsync_ms(1)));
    // flusher, 3 compaction threads, syncer and monitor
    EXPECT_EQ(ks.keyspace().thread_count(), 6u);
    EXPECT_EQ(ks.inner()->active_background_threads().load(), 6u);
    return ks.inner();
  }();
  EXPECT_EQ(inner->active_background_threads().load(), 0u);
  EXPECT_TRUE(inner->stop_signal().is_set());
  // The lock went with the keyspace: the folder opens again.
  open(dir.path());
}

TEST(KeyspaceSyncer, SyncsAtItsIntervalAndPoisonsOnFailure) {
  TempDir dir;
  auto ks = unwrap(TransactionalKeyspace::open(test_config(dir.path()).fsync_ms(1)));
  auto p = unwrap(ks.open_partition("p"));
  std::string bytes;
  auto file = std::make_unique<testing::MemoryFile>(bytes);
  auto* f = file.get();
  auto real = ks.inner()->journal().get_writer()->replace_file(
      journal::writer::JournalFile(std::move(file)));
  put(ks, p, "k", "v");
  while (f->syncs.load() < 3) std::this_thread::yield();
  EXPECT_EQ(bytes.size(), 40u);  // written out by the syncer's flush
  f->fail_sync = true;
  while (!ks.inner()->journal().is_poisoned()) std::this_thread::yield();
  while (ks.inner()->active_background_threads().load() > 1) std::this_thread::yield();
  auto tx = ks.write_tx();
  tx.insert(p, "k", "w");
  EXPECT_EQ(std::move(tx).commit().error().to_string(), "Poisoned (injected: Input/output error)");
  ks.inner()->journal().get_writer()->replace_file(std::move(real));
}

TEST(KeyspaceBackground, ErrorsAreWrittenOncePerKindAMinute) {
  background::ErrorReporter errors;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(errors.report(background::Work::Flush, "disk full"));
  EXPECT_FALSE(errors.report(background::Work::Flush, "disk still full"));
  EXPECT_TRUE(errors.report(background::Work::Compaction, "bad block"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tundle: memtable flush failed: disk full\n"
            "tundle: compaction failed: bad block\n");
}

// A poisoned journal is sealed no more: a rotation that fails on it says so, not when it is tried
// again.
TEST(KeyspaceBackground, ARotationOfAPoisonedJournalIsNotTriedAgain) {
  TempDir dir;
  auto ks = open(dir.path());
  auto p = unwrap(ks.open_partition("p"));
  put(ks, p, "k", "v");
  ks.inner()->journal().poison(fsio::IoError::from_errno(EIO, "injected"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(p.inner().rotate_memtable().has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tundle: journal rotation failed (not tried again: the journal is poisoned): "
            "Io(injected: Input/output error)\n");
  EXPECT_FALSE(ks.inner()->errors().retry_in(background::Work::JournalRotation));
}

// A file system that refuses one kind of operation where `where` says, with `error`, while
// `refusing` is set; it counts what it refused.
struct Refusal {
  Refusal(Op op, std::function<bool(const fs::path&)> where, int error) {
    files->error = error;
    files->real_syncs = false;
    files->fail = [this, op, where = std::move(where)](Op o, const fs::path& p) {
      if (o != op || !refusing.load() || !where(p)) return false;
      ++refused;
      return true;
    };
  }
  Refusal(const Refusal&) = delete;
  std::shared_ptr<fsio::testing::FaultyFileSystem> files =
      std::make_shared<fsio::testing::FaultyFileSystem>();
  std::atomic<bool> refusing = true;
  std::atomic<int> refused = 0;
};

struct BackgroundFault {
  const char* what;
  Op op;
  bool (*where)(const fs::path&);
};

const BackgroundFault BACKGROUND_FAULTS[] = {
    {"a segment that cannot be created", Op::Create,
     [](const fs::path& p) { return p.parent_path().filename() == "segments"; }},
    {"a journal that cannot be sealed", Op::Rename,
     [](const fs::path& p) { return p.parent_path().filename() == "journals"; }},
    {"a sealed journal that cannot be removed", Op::Remove,
     [](const fs::path& p) { return p.extension() == ".sealed"; }},
};

// Background work that fails is tried again by the background threads alone, with pauses, and
// once the failure clears everything is flushed, the journals are sealed and deleted, and
// nothing is lost.
TEST(KeyspaceBackground, FailedWorkIsTriedAgainUntilItWorks) {
  for (const auto& fault : BACKGROUND_FAULTS) {
    SCOPED_TRACE(fault.what);
    TempDir dir;
    Refusal refusal(fault.op, fault.where, EACCES);
    {
      auto ks = unwrap(TransactionalKeyspace::open(test_config(dir.path())
                                                       .file_system(refusal.files)
                                                       .flush_workers(1)
                                                       .retry_pauses(1ms, 8ms)));
      auto p = unwrap(ks.open_partition("p"));
      for (int i = 0; i < 3; ++i) {
        put(ks, p, "k" + std::to_string(i), "v" + std::to_string(i));
        (void)p.inner().rotate_memtable();  // fails for a journal that cannot be sealed
      }
      // More than the seals themselves can have led to.
      const int attempts = refusal.refused.load() + 4;
      ASSERT_TRUE(testing::wait_until([&] { return refusal.refused.load() >= attempts; }));
      refusal.refusing = false;
      keyspace::KeyspaceInner& inner = *ks.inner();
      static constexpr background::Work ANY[] = {background::Work::Flush,
                                                 background::Work::JournalRotation,
                                                 background::Work::JournalMaintenance};
      ASSERT_TRUE(testing::wait_until([&] {
        const std::size_t tasks = inner.read_flush_manager()->task_count();
        const std::size_t sealed = inner.read_journal_manager()->items().size();
        return !inner.errors().longest_failing(ANY) && tasks == 0 && sealed == 0;
      }));
      EXPECT_EQ(inner.write_buffer_size().load(), 0u);
      auto tx = ks.read_tx();
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(testing::get_string(tx, p, "k" + std::to_string(i)), "v" + std::to_string(i));
      }
    }
    auto ks = open(dir.path());
    auto p = unwrap(ks.open_partition("p"));
    EXPECT_EQ(testing::get_string(ks.read_tx(), p, "k2"), "v2");
    for (const auto& e : fs::directory_iterator(dir.path() / "journals")) {
      EXPECT_NE(e.path().extension(), ".sealed") << e.path();
    }
  }
}

// While a new journal cannot be started, the active one counts in the journals' budget: the
// writer waits once it is past the budget, instead of the journal growing without bound, and
// goes on once a journal could be sealed and deleted.
TEST(KeyspaceBackground, AJournalThatCannotBeSealedHoldsTheWriterAtTheBudget) {
  TempDir dir;
  Refusal refusal(Op::Rename, BACKGROUND_FAULTS[1].where, EACCES);
  constexpr std::uint64_t BUDGET = 256 * 1024;
  auto ks = unwrap(TransactionalKeyspace::open(test_config(dir.path())
                                                   .file_system(refusal.files)
                                                   .flush_workers(1)
                                                   .compaction_workers(1)
                                                   .max_journaling_size(BUDGET)
                                                   .retry_pauses(1ms, 8ms)));
  partition::options::CreateOptions small;
  small.max_memtable_size = 16 * 1024;
  auto p = unwrap(ks.open_partition("p", small));
  std::optional<std::uint64_t> held_at;  // the journals' size when the writer first waited
  auto sleep = [&](std::chrono::nanoseconds d) {
    if (d == 100ms && !held_at) {
      held_at = ks.inner()->journal_size();
      refusal.refusing = false;
    }
    std::this_thread::sleep_for(1ms);
  };
  constexpr int COMMITS = 400;  // 1.6 MiB: far past the budget
  for (int i = 0; i < COMMITS; ++i) {
    auto tx = ks.write_tx();
    tx.insert(p, "k" + std::to_string(i), std::string(4096, 'v'));
    unwrap(std::move(tx).commit(sleep));
  }
  ASSERT_TRUE(held_at.has_value()) << "the writer never waited";
  EXPECT_GT(*held_at, BUDGET);
  EXPECT_LT(*held_at, BUDGET + 2 * small.max_memtable_size);
  EXPECT_LT(ks.inner()->journal().active_size(), BUDGET + 2 * small.max_memtable_size);
  auto tx = ks.read_tx();
  for (int i = 0; i < COMMITS; i += 57) {
    EXPECT_EQ(testing::get_string(tx, p, "k" + std::to_string(i)), std::string(4096, 'v'));
  }
}

// The way back from a journals folder that could not be written: the active journal grew past the
// journals' budget, the writers were halted there, the service stopped. Restarted with the folder
// still unwritable, the keyspace does not open, saying why; restarted with it writable, it seals
// that journal as it opens, cuts the journals back under their budget and takes writes, keeping
// every write of the run before; what that run left unflushed too.
TEST(KeyspaceBackground, ARestartWithTheActiveJournalPastTheBudgetTakesWrites) {
  constexpr std::uint64_t BUDGET = 256 * 1024;
  partition::options::CreateOptions small;
  small.max_memtable_size = 16 * 1024;
  const std::string value(4096, 'v');
  auto key = [](int i) { return "k" + std::to_string(i); };
  for (const std::uint64_t flush_workers : {1, 0}) {
    SCOPED_TRACE(flush_workers == 0 ? "nothing flushed before the restart" : "flushes working");
    TempDir dir;
    int written = 0;
    Refusal refusal(Op::Rename, BACKGROUND_FAULTS[1].where, EACCES);
    {
      auto ks = unwrap(TransactionalKeyspace::open(test_config(dir.path())
                                                       .file_system(refusal.files)
                                                       .flush_workers(flush_workers)
                                                       .max_journaling_size(BUDGET)
                                                       .retry_pauses(1ms, 8ms)));
      auto p = unwrap(ks.open_partition("p", small));
      // Writes until they are halted; a commit's own halt at the budget is left at once.
      for (;;) {
        auto tx = ks.try_write_tx();
        if (!tx) break;
        tx->insert(p, key(written++), value);
        auto throttle = unwrap(std::move(*tx).publish());
        while (auto pause = unwrap(throttle.next())) {
          if (*pause == 100ms) break;
          std::this_thread::sleep_for(*pause);
        }
      }
      ASSERT_GT(ks.inner()->journal().active_size(), BUDGET);
      ASSERT_EQ(ks.inner()->read_journal_manager()->items().size(), 0u);
    }
    auto refused = TransactionalKeyspace::open(
        test_config(dir.path()).file_system(refusal.files).max_journaling_size(BUDGET));
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(
        refused.error().to_string(),
        ::testing::AllOf(::testing::StartsWith("sealing journals/0: Io(injected failure at "),
                         ::testing::EndsWith("/journals/0.sealed: Permission denied)")));
    auto ks = unwrap(TransactionalKeyspace::open(
        test_config(dir.path()).flush_workers(1).max_journaling_size(BUDGET)));
    EXPECT_EQ(ks.inner()->journal().path(), dir.path() / "journals" / "1");
    auto p = unwrap(ks.open_partition("p", small));
    std::optional<tx::write::single_writer::WriteTransaction> tx;
    ASSERT_TRUE(testing::wait_until([&] {
      if (auto t = ks.try_write_tx()) tx.emplace(std::move(*t));
      return tx.has_value();
    })) << "writes still halted with the journals at "
        << ks.inner()->journal_size();
    tx->insert(p, "after", "restart");
    unwrap(std::move(*tx).commit());
    EXPECT_LE(ks.inner()->journal_size(), BUDGET);
    ASSERT_TRUE(
        testing::wait_until([&] { return ks.inner()->read_journal_manager()->items().empty(); }));
    std::vector<std::string> journals;
    for (const auto& e : fs::directory_iterator(dir.path() / "journals")) {
      journals.push_back(e.path().filename());
    }
    EXPECT_EQ(journals, std::vector<std::string>{"1"});
    auto rtx = ks.read_tx();
    for (int i = 0; i < written; ++i) EXPECT_EQ(testing::get_string(rtx, p, key(i)), value) << i;
    EXPECT_EQ(testing::get_string(rtx, p, "after"), "restart");
  }
}

// A failure that lasts past the limit poisons the journal with it: the commits fail naming the
// work, the file and the system's error. A flush or a new journal that keeps failing does so by
// itself; journal maintenance only once the journals stay past their budget with no progress.
TEST(KeyspaceBackground, ALastingFailurePoisonsTheJournalWithIt) {
  const struct {
    const BackgroundFault& fault;
    int error;
    std::uint64_t journal_budget;
    std::vector<std::string> cause;  // in this order
  } cases[] = {
      {BACKGROUND_FAULTS[0],
       EACCES,
       512 * 1024 * 1024,
       {"Poisoned (memtable flush of table p failing for ", "injected failure at ",
        "/partitions/p/segments/", ": Permission denied)"}},
      {BACKGROUND_FAULTS[1],
       ENOSPC,
       512 * 1024 * 1024,
       {"Poisoned (journal rotation failing for ", "injected failure at ", "/journals/0.sealed",
        ": No space left on device)"}},
      {BACKGROUND_FAULTS[2],
       EPERM,
       1024 * 1024,
       {"Poisoned (the journals in ",
        "/journals hold 32 MiB, past their budget of 1 MiB, with no "
        "progress for ",
        "; journal maintenance failing for ", "injected failure at ", "/journals/0.sealed",
        ": Operation not permitted)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.what);
    TempDir dir;
    Refusal refusal(c.fault.op, c.fault.where, c.error);
    {
      auto ks = unwrap(TransactionalKeyspace::open(test_config(dir.path())
                                                       .file_system(refusal.files)
                                                       .flush_workers(1)
                                                       .max_journaling_size(c.journal_budget)
                                                       .retry_pauses(1ms, 8ms)
                                                       .failure_limit(50ms)));
      auto p = unwrap(ks.open_partition("p"));
      put(ks, p, "k", "v");
      (void)p.inner().rotate_memtable();
      ASSERT_TRUE(testing::wait_until([&] { return ks.inner()->journal().is_poisoned(); }));
      auto tx = ks.write_tx();
      tx.insert(p, "l", "w");
      auto r = std::move(tx).commit();
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(testing::holds_in_order(r.error().to_string(), c.cause));
    }
    auto ks = open(dir.path());
    auto p = unwrap(ks.open_partition("p"));
    EXPECT_EQ(testing::get_string(ks.read_tx(), p, "k"), "v");
  }
}

}  // namespace
}  // namespace tundle
