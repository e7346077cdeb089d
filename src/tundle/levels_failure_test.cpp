// A failure at each step of a table's levels replacement, in a flush's registration and in a
// compaction's swap, each followed by an attempt to do the work again (whose own segment write
// fails), one more commit and a crash: the keyspace dropped where it stands and, for the steps
// that may have put the new list in place, once more with the rename lost, as a crash before the
// folder reached the disk loses it. The database must open again and hold every batch a commit
// acknowledged. A failure that leaves the old list (before the rename, or a rename that did not
// happen) is got over: the work is done again later; so is a rename reported failed that took
// place all the same, once the folder's sync succeeds. A failed sync of the folder after the
// rename leaves either list on disk: the database gives up at once (every commit is refused,
// naming the levels file) and deletes nothing either list names; the next open deletes what the
// list it reads leaves out only once it has synced that list's folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "fsio/testing.h"
#include "testkit/files.h"
#include "tundle/compaction/worker.h"
#include "tundle/flush/worker.h"
#include "tundle/partition/partition.h"
#include "tundle/test_util.h"

namespace tundle::levels_failure_test {
namespace {

namespace fs = std::filesystem;
using fsio::testing::FaultyFileSystem;
using Op = FaultyFileSystem::Op;
using testing::unwrap;
using tx::keyspace::TransactionalKeyspace;
using tx::partition::TransactionalPartitionHandle;

enum class Work { Registration, Compaction };
enum class Step {
  TempWrite,
  TempSync,
  RenameRefused,
  RenameFailedOnceDone,
  FolderSync,
  RenameFailedOnceDoneThenFolderSync
};

struct Case {
  Work work;
  Step step;
  bool rename_lost = false;  // the crash loses the rename: the old list is back in place
};

const char* name_of(Work w) { return w == Work::Registration ? "registration" : "compaction"; }
const char* name_of(Step s) {
  switch (s) {
    case Step::TempWrite:
      return "temporary file's write";
    case Step::TempSync:
      return "temporary file's sync";
    case Step::RenameRefused:
      return "rename refused";
    case Step::RenameFailedOnceDone:
      return "rename failed once done";
    case Step::FolderSync:
      return "folder sync";
    case Step::RenameFailedOnceDoneThenFolderSync:
      return "rename failed once done then folder sync";
  }
  return "?";
}
void PrintTo(const Case& c, std::ostream* out) {
  *out << name_of(c.work) << ", " << name_of(c.step) << (c.rename_lost ? ", rename lost" : "");
}

// Whether the step fails the folder's sync after the rename, where either list may be on disk.
bool unsettles(Step s) { return s >= Step::FolderSync; }

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (Work w : {Work::Registration, Work::Compaction}) {
    for (Step s : {Step::TempWrite, Step::TempSync, Step::RenameRefused, Step::RenameFailedOnceDone,
                   Step::FolderSync, Step::RenameFailedOnceDoneThenFolderSync}) {
      out.push_back({w, s});
      if (unsettles(s)) out.push_back({w, s, true});
    }
  }
  return out;
}

std::string key_of(int batch) { return "k" + std::to_string(batch); }
std::string value_of(int batch) { return std::string(100 + batch, static_cast<char>('a' + batch)); }

// Two flushes make level 0 compacted (a merge: the segments overlap).
partition::options::CreateOptions table_options() {
  partition::options::CreateOptions o;
  o.compaction_strategy = partition::options::Leveled{2, 8, 64 * 1024 * 1024};
  return o;
}

// Makes the first operation of the step on the table's levels replacement fail, once.
void arm(FaultyFileSystem& files, Step step, const fs::path& table, std::atomic<bool>& armed) {
  auto once = [&armed] { return armed.exchange(false); };
  auto is_temp = [table](const fs::path& p) {
    return p.parent_path() == table && p.filename().string().starts_with(".tmp");
  };
  switch (step) {
    case Step::TempWrite:
    case Step::TempSync: {
      const Op want = step == Step::TempWrite ? Op::Write : Op::Sync;
      files.fail = [=](Op op, const fs::path& p) { return op == want && is_temp(p) && once(); };
      break;
    }
    case Step::RenameRefused:
      files.fail = [=](Op op, const fs::path& p) {
        return op == Op::Rename && p == table / "levels" && once();
      };
      break;
    case Step::RenameFailedOnceDone:
      files.fail_after_rename = [=](const fs::path& p) { return p == table / "levels" && once(); };
      break;
    case Step::FolderSync:
      files.fail = [=](Op op, const fs::path& p) {
        return op == Op::SyncDir && p == table && once();
      };
      break;
    case Step::RenameFailedOnceDoneThenFolderSync:
      files.fail_after_rename = [=](const fs::path& p) { return p == table / "levels"; };
      files.fail = [=](Op op, const fs::path& p) {
        return op == Op::SyncDir && p == table && once();
      };
      break;
  }
}

// Batch i writes its own key and the shared one, so that the segments of two flushes overlap.
Result<void> commit(TransactionalKeyspace& ks, const TransactionalPartitionHandle& p, int batch) {
  auto tx = ks.write_tx();
  tx.insert(p, key_of(batch), value_of(batch));
  tx.insert(p, "shared", value_of(batch));
  return std::move(tx).commit();
}

void flush(TransactionalKeyspace& ks, const TransactionalPartitionHandle& p) {
  ASSERT_TRUE(unwrap(p.inner().rotate_memtable()));
  flush::worker::run_pass(*ks.inner(), 2);
}

void compact(TransactionalKeyspace& ks, const TransactionalPartitionHandle& p) {
  compaction::worker::compact(*ks.inner(), p.inner());
}

class LevelsFailure : public ::testing::TestWithParam<Case> {};

TEST_P(LevelsFailure, TheDatabaseOpensWithEveryAcknowledgedBatch) {
  const Case c = GetParam();
  testkit::TempDir dir;
  const fs::path table = dir.path() / "partitions" / "t";
  auto files = std::make_shared<FaultyFileSystem>();
  files->real_syncs = false;  // the crash here loses no power
  std::atomic<bool> armed = true;
  int acknowledged = 0;
  std::string levels_before;
  {
    auto ks =
        unwrap(TransactionalKeyspace::open(testing::test_config(dir.path()).file_system(files)));
    auto p = unwrap(ks.open_partition("t", table_options()));
    unwrap(commit(ks, p, acknowledged++));
    flush(ks, p);
    unwrap(commit(ks, p, acknowledged++));
    if (c.work == Work::Registration) {
      ASSERT_TRUE(unwrap(p.inner().rotate_memtable()));
    } else {
      flush(ks, p);
      ASSERT_EQ(p.inner().tree().first_level_segment_count(), 2u);
      // The flushed marker, which a compaction records first, is written already: the next
      // replacement in the table's folder is its levels file's.
      unwrap(partition::record_flushed_seqno(p.inner(),
                                             *p.inner().tree().get_highest_persisted_seqno()));
    }
    levels_before = testkit::read_all(table / "levels");

    arm(*files, c.step, table, armed);
    if (c.work == Work::Registration) {
      flush::worker::run_pass(*ks.inner(), 2);
    } else {
      compact(ks, p);
    }
    ASSERT_FALSE(armed.load()) << "the failure was not met";
    files->heal();
    EXPECT_EQ(p.inner().tree().unsettled_levels().has_value(), unsettles(c.step));

    // The work done again, and this time the segment's write fails: a file that a list on disk
    // may name must not be written over, nor deleted with the failed attempt.
    files->fail = [](Op op, const fs::path& p) {
      return op == Op::Write && p.parent_path().filename() == "segments";
    };
    if (c.work == Work::Registration) {
      flush::worker::run_pass(*ks.inner(), 2);
    } else {
      compact(ks, p);
    }
    files->heal();

    auto committed = commit(ks, p, acknowledged);
    if (unsettles(c.step)) {
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().kind(), error::Error::Kind::Poisoned);
      EXPECT_THAT(committed.error().to_string(),
                  ::testing::HasSubstr((table / "levels").string() +
                                       " left it holding the old list or the new one"));
    } else {
      ASSERT_TRUE(committed) << committed.error().to_string();
      ++acknowledged;
    }
  }
  if (c.rename_lost) testkit::write_file(table / "levels", levels_before);

  // The reopen deletes what the list it reads leaves out only once that list's folder is synced:
  // the last run's sync of it failed, and a crash now could bring the other list back.
  auto recording = std::make_shared<FaultyFileSystem>();
  std::mutex ops_mutex;
  std::vector<std::pair<Op, fs::path>> ops;
  recording->fail = [&](Op op, const fs::path& p) {
    std::lock_guard lock(ops_mutex);
    ops.emplace_back(op, p);
    return false;
  };
  auto ks = TransactionalKeyspace::open(testing::test_config(dir.path()).file_system(recording));
  ASSERT_TRUE(ks) << ks.error().to_string();
  {
    std::lock_guard lock(ops_mutex);
    bool synced = false;
    for (const auto& [op, p] : ops) {
      if (op == Op::SyncDir && p == table) synced = true;
      if (op == Op::Remove && p.parent_path() == table / "segments") {
        EXPECT_TRUE(synced) << p << " deleted before the levels file's folder was synced";
      }
    }
  }
  auto p = unwrap(ks->open_partition("t", table_options()));
  auto read = ks->read_tx();
  for (int i = 0; i < acknowledged; ++i) {
    EXPECT_EQ(testing::get_string(read, p, key_of(i)), value_of(i)) << "batch " << i;
  }
  EXPECT_EQ(testing::get_string(read, p, key_of(acknowledged)), std::nullopt);
  EXPECT_EQ(testing::get_string(read, p, "shared"), value_of(acknowledged - 1));
}

INSTANTIATE_TEST_SUITE_P(Steps, LevelsFailure, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) {
                           std::string name = std::string(name_of(info.param.work)) + "_" +
                                              name_of(info.param.step) +
                                              (info.param.rename_lost ? "_rename_lost" : "");
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tundle::levels_failure_test
