// Flushes on a slow disk, and the halt of writes that waits for them: a flush whose disk takes its
// bytes steadily is progress however long it takes, whether the disk takes them as they are
// written or at the syncs behind a page cache; one whose disk stops taking them, or that keeps
// failing, poisons the journal after the failure limit as any halt with no progress does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "fsio/testing.h"
#include "testkit/files.h"
#include "tundle/test_util.h"

namespace tundle::slow_flush {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Op = fsio::testing::FaultyFileSystem::Op;
using testing::unwrap;
using tx::keyspace::TransactionalKeyspace;
using tx::partition::TransactionalPartitionHandle;

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr auto LIMIT = 300ms;
// The time the disk takes for one write of the segment writer's buffer (64 KiB): 160 ms a MiB, so
// that each step of a flush (fsio::BufferedWriter::SYNC_STEP) is done well within the limit, and
// a flush of 8 MiB takes four times the limit; taken at once, as one sync, the monitor (which
// looks every 250 ms when idle) could not miss that nothing moves meanwhile.
constexpr auto PER_WRITE = 10ms;

bool in_segments(const fs::path& p) { return p.parent_path().filename() == "segments"; }

// A disk that takes the segment files' bytes slowly, `per_write` for each write: as they are
// written, or (`cached`, as behind a page cache) all that was written since the last sync at the
// file's next sync. While `stalled` is set it takes nothing more once `stall_after` writes of
// segments were made: the operation waits.
class SlowDisk {
 public:
  explicit SlowDisk(bool cached) {
    files->real_syncs = false;
    files->fail = [this](Op op, const fs::path& p) {
      return failing_sync_dir.load() && op == Op::SyncDir && p.filename() == "segments";
    };
    files->delay = [this, cached](Op op, const fs::path& p) {
      if (op == Op::Write && in_segments(p)) {
        while (stalled.load() && writes.load() >= stall_after.load()) {
          std::this_thread::sleep_for(1ms);
        }
        ++writes;
        if (!cached) {
          std::this_thread::sleep_for(per_write.load());
          return;
        }
        std::lock_guard lock(mutex_);
        ++unsynced_[p];
      } else if (op == Op::Sync && cached && in_segments(p)) {
        int n = 0;
        {
          std::lock_guard lock(mutex_);
          n = std::exchange(unsynced_[p], 0);
        }
        std::this_thread::sleep_for(n * per_write.load());
      }
    };
  }

  std::shared_ptr<fsio::testing::FaultyFileSystem> files =
      std::make_shared<fsio::testing::FaultyFileSystem>();
  std::atomic<std::chrono::milliseconds> per_write = PER_WRITE;
  std::atomic<int> writes = 0;
  std::atomic<bool> stalled = false;
  std::atomic<int> stall_after = 0;
  std::atomic<bool> failing_sync_dir = false;  // the segments' folder sync fails

 private:
  std::mutex mutex_;
  std::map<fs::path, int> unsynced_;
};

struct Fixture {
  explicit Fixture(SlowDisk& disk)
      : ks(unwrap(TransactionalKeyspace::open(testing::test_config(dir.path())
                                                  .file_system(disk.files)
                                                  .flush_workers(1)
                                                  .max_write_buffer_size(1 * MIB)
                                                  .retry_pauses(1ms, 8ms)
                                                  .failure_limit(LIMIT)))) {}
  testkit::TempDir dir;
  TransactionalKeyspace ks;
  TransactionalPartitionHandle p = unwrap(ks.open_partition("p"));

  // One commit of 8 MiB of noise: past the write buffer's budget, it halts until a flush has
  // brought the buffer back under it.
  Result<void> commit_big() {
    std::mt19937_64 rng(1);
    auto tx = ks.write_tx();
    for (int i = 0; i < 1024; ++i) {
      std::string value(8192, '\0');
      for (char& c : value) c = static_cast<char>(rng());
      tx.insert(p, "k" + std::to_string(1000 + i), value);
    }
    return std::move(tx).commit();
  }
};

TEST(SlowFlush, AFlushThatWritesSteadilyIsProgressHoweverLongItTakes) {
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "a disk behind a page cache" : "a disk without one");
    SlowDisk disk(cached);
    Fixture f(disk);
    const auto start = std::chrono::steady_clock::now();
    unwrap(f.commit_big());
    EXPECT_GT(std::chrono::steady_clock::now() - start, 4 * LIMIT);  // the flush was that slow
    EXPECT_FALSE(f.ks.inner()->journal().is_poisoned());
    EXPECT_GT(disk.writes.load(), 100);
    auto tx = f.ks.write_tx();
    tx.insert(f.p, "after", "flush");
    unwrap(std::move(tx).commit());
    auto read = f.ks.read_tx();
    EXPECT_EQ(testing::get_string(read, f.p, "after"), "flush");
    EXPECT_EQ(unwrap(read.get(f.p, "k1000"))->size(), 8192u);
  }
}

TEST(SlowFlush, AFlushThatStopsMovingStillPoisonsAfterTheLimit) {
  const struct {
    const char* what;
    void (*arm)(SlowDisk&);
    std::vector<std::string> cause;  // in this order
  } cases[] = {
      {"a disk that stops taking the segment's bytes after 2 MiB",
       [](SlowDisk& d) {
         d.stall_after = 32;
         d.stalled = true;
       },
       {"Poisoned (the write buffer holds ",
        " MiB, past its budget of 1 MiB, with no progress for ", ", while no work failed)"}},
      {"a flush that fails at its end every time, having written its file",
       [](SlowDisk& d) {
         d.per_write = 1ms;
         d.failing_sync_dir = true;
       },
       {"Poisoned (memtable flush of table p failing for ", "injected failure at ",
        "/partitions/p/segments: Input/output error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlowDisk disk(false);
    Fixture f(disk);
    c.arm(disk);
    auto r = f.commit_big();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(testing::holds_in_order(r.error().to_string(), c.cause));
    disk.per_write = 0ms;  // what is left of the flush goes quickly as the keyspace stops
    disk.stalled = false;
  }
}

}  // namespace
}  // namespace tundle::slow_flush
