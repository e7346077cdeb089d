#include "rt/blocking_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/runtime.h"
#include "rt/task.h"
#include "testkit/watchdog.h"

namespace {

using namespace std::chrono_literals;
using rt::BlockingPool;

// Pieces of blocking work that hold their thread until released, counting how many run at once.
// A piece that never got a thread leaves its waiter stuck, which the watchdog turns into a failure.
class HeldPieces {
 public:
  std::move_only_function<void()> piece() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++running_;
      peak_ = std::max(peak_, running_);
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      --running_;
      ++done_;
      changed_.notify_all();
    };
  }
  void wait_running(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void wait_done(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ >= n; });
  }
  std::size_t peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t running_ = 0, peak_ = 0, done_ = 0;
  bool released_ = false;
};

struct GrowthCase {
  std::size_t bound;
  std::size_t pieces;
};

class BlockingPoolGrowth : public ::testing::TestWithParam<GrowthCase> {};

// Every piece blocks until all that fit under the bound run together: the pool must have started
// a thread for each of them, and never one more than its bound.
TEST_P(BlockingPoolGrowth, StartsAThreadForWaitingWorkUpToItsBound) {
  const GrowthCase c = GetParam();
  testkit::Watchdog watchdog("blocking pool growth");
  HeldPieces held;
  BlockingPool pool(c.bound);
  EXPECT_EQ(pool.thread_count(), 0u);
  for (std::size_t i = 0; i < c.pieces; ++i) pool.post(held.piece());
  const std::size_t together = std::min(c.bound, c.pieces);
  held.wait_running(together);
  EXPECT_EQ(pool.thread_count(), together);
  held.release();
  held.wait_done(c.pieces);
  EXPECT_EQ(held.peak(), together);
  EXPECT_LE(pool.thread_count(), c.bound);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockingPoolGrowth,
                         ::testing::Values(GrowthCase{1, 1}, GrowthCase{1, 5}, GrowthCase{4, 3},
                                           GrowthCase{4, 4}, GrowthCase{4, 12},
                                           GrowthCase{16, 40}));

// Counts the threads that ran pool work and the ones whose end has been reached (a thread's
// thread_local objects are destroyed as it ends, before a join of it returns).
struct ThreadCensus {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

class CensusMark {
 public:
  explicit CensusMark(ThreadCensus& census) : census_(census) { ++census_.started; }
  ~CensusMark() { ++census_.ended; }

 private:
  ThreadCensus& census_;
};

void mark_thread(ThreadCensus& census) { thread_local CensusMark mark(census); }

TEST(BlockingPool, DestructionRunsAllQueuedWorkAndJoinsEveryThread) {
  testkit::Watchdog watchdog("blocking pool shutdown");
  auto census = std::make_shared<ThreadCensus>();
  std::atomic<int> ran{0};
  {
    BlockingPool pool(3);
    for (int i = 0; i < 200; ++i) {
      pool.post([&, census, i] {
        mark_thread(*census);
        ++ran;
        // Work that posts more while the pool is being destroyed is run too.
        if (i % 10 == 0) {
          pool.post([&, census] {
            mark_thread(*census);
            ++ran;
          });
        }
      });
    }
  }
  EXPECT_EQ(ran.load(), 220);
  EXPECT_GE(census->started.load(), 1);
  EXPECT_LE(census->started.load(), 3);
  EXPECT_EQ(census->ended.load(), census->started.load());
}

// Threads that retire as soon as they find nothing to do race every post: none may strand work
// in the queue. With a long keep-alive the same load must reuse the threads it has.
TEST(BlockingPool, NoWorkIsLostWhileThreadsRetireAndStart) {
  for (const std::chrono::milliseconds keep_alive : {0ms, 1ms, 10000ms}) {
    SCOPED_TRACE(keep_alive.count());
    testkit::Watchdog watchdog("blocking pool retirement");
    constexpr int POSTERS = 4;
    constexpr int EACH = 2000;
    std::atomic<int> ran{0};
    std::mutex mutex;
    std::condition_variable all_ran;
    {
      BlockingPool pool(4, keep_alive);
      std::vector<std::thread> posters;
      for (int p = 0; p < POSTERS; ++p) {
        posters.emplace_back([&] {
          for (int i = 0; i < EACH; ++i) {
            pool.post([&] {
              if (++ran == POSTERS * EACH) {
                std::lock_guard lock(mutex);
                all_ran.notify_all();
              }
            });
            if (i % 64 == 0) std::this_thread::yield();
          }
        });
      }
      for (auto& t : posters) t.join();
      // Waited for before the pool goes: its destructor would run what was stranded.
      std::unique_lock lock(mutex);
      all_ran.wait(lock, [&] { return ran == POSTERS * EACH; });
      EXPECT_LE(pool.thread_count(), 4u);
    }
    EXPECT_EQ(ran.load(), POSTERS * EACH);
  }
}

TEST(BlockingPool, IdleThreadsRetireAndLaterWorkStartsOneAgain) {
  testkit::Watchdog watchdog("blocking pool retirement");
  BlockingPool pool(2, 1ms);
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> ran{false};
    pool.post([&] { ran = true; });
    while (!ran || pool.thread_count() != 0) std::this_thread::sleep_for(1ms);
  }
}

TEST(BlockingPool, RuntimePoolRunsAsManyBlockingCallsAtOnceAsItsBound) {
  testkit::Watchdog watchdog("runtime blocking pool");
  BlockingPool& pool = rt::runtime().blocking_pool();
  EXPECT_EQ(pool.max_threads(), std::max<std::size_t>(8, 2 * rt::runtime().worker_count()));
  HeldPieces held;
  std::vector<rt::JoinHandle<void>> calls;
  for (std::size_t i = 0; i < pool.max_threads(); ++i) {
    calls.push_back(rt::spawn_blocking(held.piece()));
  }
  held.wait_running(pool.max_threads());
  EXPECT_EQ(pool.thread_count(), pool.max_threads());
  held.release();
  rt::block_on([&]() -> rt::awaitable<void> {
    for (auto& call : calls) co_await call.join();
  }());
}

}  // namespace
