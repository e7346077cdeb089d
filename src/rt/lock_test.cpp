/*
 * Exercises the mutex, read-write lock and semaphore from coroutines: exclusion, arrival order,
 * and that a waiter which loses a race keeps nothing. Tests that depend on an exact interleaving
 * use run_single_threaded and let other tasks advance with yield(); the rest use block_on. Spawned
 * lambdas capture nothing and take shared state as reference parameters, since captures would die
 * with the temporary lambda while its coroutine still runs. Those references point into the test's
 * own frame, so each spawned task is joined before the frame ends.
 */
#include <gtest/gtest.h>

#include <vector>

#include "rt/mutex.h"
#include "rt/race.h"
#include "rt/rw_lock.h"
#include "rt/semaphore.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/test_util.h"
#include "rt/wait_queue.h"

namespace {

using namespace std::chrono_literals;

TEST(Mutex, ExcludesAcrossSuspensionsOnManyThreads) {
  rt::block_on([]() -> rt::awaitable<void> {
    rt::Mutex mutex;
    int counter = 0;
    std::vector<rt::JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.push_back(rt::spawn([](rt::Mutex& mutex, int& counter) -> rt::awaitable<void> {
        for (int i = 0; i < 300; ++i) {
          auto guard = co_await mutex.lock();
          // The read and the write are split by a suspension while the guard is held. If two tasks
          // got in together, both could read 5 and both write 6, and the total would end below
          // 2400.
          const int seen = counter;
          co_await rt::testing::yield();
          counter = seen + 1;
        }
      }(mutex, counter)));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(counter, 8 * 300);
  }());
}

TEST(Mutex, WaitersAreServedInArrivalOrder) {
  rt::testing::run_single_threaded([]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Mutex mutex;
    auto held = mutex.try_lock();
    EXPECT_FALSE(mutex.try_lock());
    std::vector<int> order;
    std::vector<rt::JoinHandle<void>> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(
          rt::spawn(ex, [](rt::Mutex& m, std::vector<int>& order, int i) -> rt::awaitable<void> {
            auto guard = co_await m.lock();
            order.push_back(i);
          }(mutex, order, i)));
      // Lets task i run up to its lock() and queue before task i + 1 exists, which fixes the
      // arrival order as 0, 1, 2, 3.
      co_await rt::testing::yield();
    }
    held.reset();
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  }());
}

// The holder unlocks, handing the lock to the waiter, in the same instant as the waiter's race is
// decided against it: the waiter must not keep the lock. `exclusive` takes the lock for the holder
// and for the final check, `wanted` is what the waiter asks for.
template <class Lock, class Exclusive, class Wanted>
rt::awaitable<void> granted_to_cancelled_waiter_is_released(Exclusive exclusive, Wanted wanted) {
  auto ex = co_await boost::asio::this_coro::executor;
  Lock lock;
  // Wrapped in an optional so that reset() can release the lock at a chosen point.
  std::optional held = co_await exclusive(lock);
  rt::WaitQueue cancel;
  auto waiter = rt::spawn(ex, rt::race(wanted(lock), cancel.wait()));
  // Both branches must be suspended in their queues before the next two steps, which run with no
  // suspension between them.
  co_await rt::testing::yield();
  cancel.close();  // the waiter's race is decided for the cancel branch first ...
  held.reset();    // ... and the lock is handed to its lock branch
  auto result = co_await waiter.join();
  EXPECT_EQ(result.index(), 1u);
  // Free again: the holder gets it back without waiting.
  auto again = co_await rt::race(exclusive(lock), rt::sleep(50ms));
  // A lock left with the cancelled waiter would let the sleep win with index 1, so the test fails
  // instead of hanging.
  EXPECT_EQ(again.index(), 0u);
}

TEST(Locks, LockGrantedToACancelledWaiterIsReleased) {
  auto lock = [](rt::Mutex& m) { return m.lock(); };
  auto write = [](rt::RwLock& l) { return l.write(); };
  auto read = [](rt::RwLock& l) { return l.read(); };
  rt::testing::run_single_threaded(granted_to_cancelled_waiter_is_released<rt::Mutex>(lock, lock));
  rt::testing::run_single_threaded(
      granted_to_cancelled_waiter_is_released<rt::RwLock>(write, write));
  // The waiter wants shared access here, but the final check still asks for write, which a
  // leftover read hold would block.
  rt::testing::run_single_threaded(
      granted_to_cancelled_waiter_is_released<rt::RwLock>(write, read));
}

TEST(Locks, CancelledWaiterLeavesTheQueue) {
  rt::block_on([]() -> rt::awaitable<void> {
    rt::Mutex mutex;
    auto held = mutex.try_lock();
    auto r = co_await rt::race(mutex.lock(), rt::sleep(1ms));
    EXPECT_EQ(r.index(), 1u);
    // With no waiter queued, release clears `locked_`. A stale entry would be handed the lock
    // instead, and the try_lock below would fail.
    held.reset();
    EXPECT_TRUE(mutex.try_lock());
  }());
}

TEST(RwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  rt::testing::run_single_threaded([]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::RwLock lock;
    std::vector<std::string> events;
    auto r1 = co_await lock.read();
    auto r2 = co_await lock.read();  // readers share
    auto writer =
        rt::spawn(ex, [](rt::RwLock& l, std::vector<std::string>& ev) -> rt::awaitable<void> {
          auto w = co_await l.write();
          ev.push_back("write");
          // Still holding the write lock, so a reader admitted too early would record "read"
          // between the two writer events.
          co_await rt::testing::yield();
          ev.push_back("write done");
        }(lock, events));
    co_await rt::testing::yield();
    auto reader =
        rt::spawn(ex, [](rt::RwLock& l, std::vector<std::string>& ev) -> rt::awaitable<void> {
          auto r = co_await l.read();
          ev.push_back("read");
        }(lock, events));
    co_await rt::testing::yield();
    EXPECT_TRUE(events.empty());
    r1.unlock();
    co_await rt::testing::yield();
    EXPECT_TRUE(events.empty());  // one reader still holds it
    r2.unlock();
    co_await writer.join();
    co_await reader.join();
    EXPECT_EQ(events, (std::vector<std::string>{"write", "write done", "read"}));
  }());
}

TEST(Semaphore, NeverMorePermitsOutThanItHolds) {
  rt::block_on([]() -> rt::awaitable<void> {
    rt::Semaphore permits(3);
    int inside = 0;
    int most = 0;
    std::mutex m;
    std::vector<rt::JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
      // Acquired before spawning, so the fourth pass waits until a running task gives its permit
      // back.
      auto permit = co_await permits.acquire();
      tasks.push_back(rt::spawn(
          [](rt::Semaphore::Permit, int& inside, int& most, std::mutex& m) -> rt::awaitable<void> {
            {
              // Scoped to end before the sleep: a std::mutex must be unlocked by the thread that
              // locked it, and the coroutine may resume on another.
              std::lock_guard l(m);
              most = std::max(most, ++inside);
            }
            co_await rt::sleep(2ms);
            std::lock_guard l(m);
            // Runs before the permit parameter is destroyed, so `inside` never counts a task whose
            // permit is already back.
            --inside;
          }(std::move(permit), inside, most, m)));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(most, 3);
    EXPECT_EQ(permits.available(), 3u);
  }());
}

TEST(Semaphore, APermitHandedToACancelledWaiterGoesBack) {
  rt::testing::run_single_threaded([]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Semaphore permits(1);
    std::optional held = permits.try_acquire();
    EXPECT_FALSE(permits.try_acquire());
    rt::WaitQueue cancel;
    auto waiter = rt::spawn(ex, rt::race(permits.acquire(), cancel.wait()));
    co_await rt::testing::yield();
    // As in the lock tests, the cancel comes first and the permit is released before the waiter
    // can run again.
    cancel.close();
    held.reset();
    EXPECT_EQ((co_await waiter.join()).index(), 1u);
    EXPECT_EQ(permits.available(), 1u);
    EXPECT_TRUE(permits.try_acquire());
  }());
}

}  // namespace
