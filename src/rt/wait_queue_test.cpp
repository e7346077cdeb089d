/*
 * Checks waking, cancellation and executor choice, first on the rt runtime and then on io_contexts
 * the test drives by hand. The static queue is closed for good by the test that uses it, so the
 * other tests each build their own.
 */
#include "rt/wait_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/test_util.h"

namespace {

using namespace std::chrono_literals;

// Usable from program load, with no initialisation step.
constinit rt::WaitQueue static_queue;

TEST(WaitQueue, CloseWakesEveryWaiterAndLaterWaitsCompleteAtOnce) {
  rt::WaitQueue q;
  std::atomic<int> woken = 0;
  std::vector<rt::JoinHandle<void>> handles;
  for (int i = 0; i < 50; ++i) {
    handles.push_back(
        rt::spawn([](rt::WaitQueue& q, std::atomic<int>& woken) -> rt::awaitable<void> {
          co_await q.wait();
          ++woken;
        }(q, woken)));
  }
  rt::block_on([](rt::WaitQueue& q, std::atomic<int>& woken,
                  std::vector<rt::JoinHandle<void>>& handles) -> rt::awaitable<void> {
    // Gives the spawned coroutines time to park, so that close() has waiters to wake.
    co_await rt::sleep(10ms);
    EXPECT_EQ(woken, 0);
    EXPECT_FALSE(q.is_closed());
    q.close();
    q.close();  // a second close does nothing
    // Joining all 50 makes the final count exact and keeps the coroutines from outliving the
    // locals they reference.
    for (auto& h : handles) co_await h.join();
    co_await q.wait();
  }(q, woken, handles));
  EXPECT_EQ(woken, 50);
  EXPECT_TRUE(q.is_closed());
}

TEST(WaitQueue, CancelledWaitLeavesNothingBehind) {
  EXPECT_FALSE(static_queue.is_closed());
  for (int i = 0; i < 20; ++i) {
    // Nothing closes the queue during the loop, so the sleep wins (index 1) and the losing wait is
    // cancelled.
    auto r = rt::block_on(rt::race(static_queue.wait(), rt::sleep(100us)));
    EXPECT_EQ(r.index(), 1u);
  }
  // A waiter left in the queue would now be woken after its coroutine is gone.
  static_queue.close();
  rt::block_on(static_queue.wait());
}

TEST(WaitQueue, HonoursAsioPerOperationCancellation) {
  boost::asio::io_context io(1);
  rt::WaitQueue q;
  boost::asio::cancellation_signal signal;
  std::optional<std::exception_ptr> outcome;
  boost::asio::co_spawn(io, q.wait(),
                        boost::asio::bind_cancellation_slot(
                            signal.slot(), [&](std::exception_ptr e) { outcome = e; }));
  // Starts the wait and returns once nothing is ready; run() here would block on the pending wait.
  io.poll();
  EXPECT_FALSE(outcome);
  signal.emit(boost::asio::cancellation_type::terminal);
  io.run();
  // The outer optional shows the handler ran, the inner pointer that the wait ended with an
  // exception.
  ASSERT_TRUE(outcome && *outcome);
  try {
    std::rethrow_exception(*outcome);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  q.close();  // finds no waiter left behind
}

TEST(WaitQueue, CloseFromAForeignThreadResumesThroughTheWaitersExecutor) {
  boost::asio::io_context io(1);
  rt::WaitQueue q;
  bool resumed_inside = false;
  auto handle = rt::spawn(rt::testing::marking_executor(io),
                          [](rt::WaitQueue& q, bool& inside) -> rt::awaitable<void> {
                            co_await q.wait();
                            // The mark is thread-local and set only during execute(), so a
                            // resumption made directly on the closing thread would leave this
                            // false.
                            inside = rt::testing::MarkingExecutor::inside();
                          }(q, resumed_inside));
  std::thread closer([&] {
    std::this_thread::sleep_for(5ms);
    q.close();
  });
  // Returns once the coroutine has finished, which needs the close from the other thread.
  io.run();
  closer.join();
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(resumed_inside);
}

}  // namespace
