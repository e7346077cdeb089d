/*
 * Checks spawn, join, block_on and spawn_blocking on the process runtime: a result or exception
 * travels from the task through its shared state to the one join that claims it. The test of where
 * a spawned task starts uses a single-threaded context instead, because there no other worker can
 * run the task early.
 */
#include "rt/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "rt/sleep.h"
#include "rt/test_util.h"
#include "rt/wait_queue.h"

namespace {

using namespace std::chrono_literals;

rt::awaitable<int> answer() { co_return 42; }

rt::awaitable<int> fail(std::string message) {
  co_await rt::sleep(1ms);
  throw std::runtime_error(message);
}

TEST(Task, JoinYieldsTheResultOnce) {
  rt::block_on([]() -> rt::awaitable<void> {
    rt::JoinHandle<int> handle = rt::spawn(answer());
    EXPECT_EQ(co_await handle.join(), 42);
    EXPECT_TRUE(handle.is_finished());
    // The first join marked the result as claimed, so this one throws instead of yielding a
    // moved-from value.
    EXPECT_THROW(co_await handle.join(), std::logic_error);
  }());
}

TEST(Task, JoinReportsTheExceptionTheTaskEndedWith) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto handle = rt::spawn(fail("boom"));
    try {
      co_await handle.join();
      ADD_FAILURE() << "join did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "boom");
    }
  }());
}

TEST(Task, DroppedHandleKeepsItsTaskRunning) {
  rt::WaitQueue go, done;
  std::atomic<bool> ran = false;
  {
    auto handle = rt::spawn(
        [](rt::WaitQueue& go, rt::WaitQueue& done, std::atomic<bool>& ran) -> rt::awaitable<void> {
          co_await go.wait();
          co_await rt::sleep(1ms);
          ran = true;
          done.close();
        }(go, done, ran));
  }
  // Closed only after the handle is gone, so the rest of the task runs detached and `done` is the
  // only sign that it got through.
  go.close();
  rt::block_on(done.wait());
  EXPECT_TRUE(ran);
}

TEST(Task, SpawnNeverRunsTheTaskOnTheCallersStack) {
  rt::testing::run_single_threaded([]() -> rt::awaitable<void> {
    bool ran = false;
    auto handle =
        rt::spawn(co_await boost::asio::this_coro::executor, [](bool& ran) -> rt::awaitable<void> {
          ran = true;
          co_return;
        }(ran));
    // spawn runs the task's wrapper only up to its deferred first suspension. The single thread is
    // busy with this coroutine, so the body cannot start before the join below suspends.
    EXPECT_FALSE(ran);
    EXPECT_FALSE(handle.is_finished());
    co_await handle.join();
    EXPECT_TRUE(ran);
  }());
}

TEST(Task, SpawnBlockingRunsOnThePoolAndReportsExceptions) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto on_worker = rt::spawn_blocking([] { return rt::runtime().in_worker_thread(); });
    EXPECT_FALSE(co_await on_worker.join());
    auto throws = rt::spawn_blocking([] { throw std::runtime_error("blocking boom"); });
    EXPECT_THROW(co_await throws.join(), std::runtime_error);
  }());
}

TEST(Runtime, RunsTasksOnItsWorkers) {
  EXPECT_GE(rt::runtime().worker_count(), 2u);
  EXPECT_FALSE(rt::runtime().in_worker_thread());
  EXPECT_TRUE(
      rt::block_on([]() -> rt::awaitable<bool> { co_return rt::runtime().in_worker_thread(); }()));
}

TEST(Runtime, BlockOnRethrowsAndRefusesWorkerThreads) {
  EXPECT_THROW(rt::block_on(fail("main")), std::runtime_error);
  auto nested = rt::spawn([]() -> rt::awaitable<int> { co_return rt::block_on(answer()); }());
  // The inner block_on throws on the worker, the task's state keeps the exception, join rethrows
  // it, and the outer block_on hands it to this thread.
  EXPECT_THROW(rt::block_on(nested.join()), std::logic_error);
}

}  // namespace
