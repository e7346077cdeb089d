/*
 * Checks rt::race with branches built from small coroutines: the index of the returned variant
 * tells which argument won, and flags owned by the test tell what became of the losers. hang ends
 * within a test only by being cancelled, while value_after and rt::sleep win after a short timer.
 * Tests that need a fixed order of wake-ups or their own executor run their tasks on one thread;
 * the others use block_on and the process runtime.
 */
#include "rt/race.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "rt/mpsc.h"
#include "rt/mutex.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/test_util.h"
#include "rt/wait_queue.h"

namespace {

using namespace std::chrono_literals;

// Sets a flag when destroyed: tells whether a branch has finished unwinding.
struct Unwound {
  bool& flag;
  ~Unwound() { flag = true; }
};

// The guard sits in the coroutine frame, so the flag is set when the cancelled sleep ends the
// coroutine. `unwound` is a reference and must outlive it.
rt::awaitable<int> hang(bool& unwound) {
  Unwound guard{unwound};
  co_await rt::sleep(1h);
  co_return -1;
}

rt::awaitable<int> value_after(std::chrono::milliseconds delay, int value) {
  co_await rt::sleep(delay);
  co_return value;
}

TEST(Race, FirstResultWinsAndTheLoserHasUnwoundBeforeRaceReturns) {
  rt::block_on([]() -> rt::awaitable<void> {
    bool unwound = false;
    auto r = co_await rt::race(hang(unwound), value_after(1ms, 7));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), 7);
    EXPECT_TRUE(unwound);
  }());
}

TEST(Race, VoidBranchesAndMoreThanTwo) {
  rt::block_on([]() -> rt::awaitable<void> {
    bool a = false, b = false;
    auto r = co_await rt::race(hang(a), rt::sleep(1ms), hang(b));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r));
    EXPECT_TRUE(a && b);
  }());
}

TEST(Race, ABranchReadyAtStartKeepsLaterBranchesFromStarting) {
  rt::block_on([]() -> rt::awaitable<void> {
    bool started = false;
    auto later = [](bool& started) -> rt::awaitable<int> {
      started = true;
      co_return 2;
    };
    // The first branch ends without suspending. Calling later(started) only creates the second
    // coroutine, whose body does not run until it is awaited, so `started` shows whether race went
    // on to it.
    auto r = co_await rt::race([]() -> rt::awaitable<int> { co_return 1; }(), later(started));
    EXPECT_EQ(r.index(), 0u);
    EXPECT_FALSE(started);
  }());
}

TEST(Race, ExceptionsOfEitherBranchPropagate) {
  auto winner_throws = []() -> rt::awaitable<void> {
    bool unwound = false;
    co_await rt::race(hang(unwound), []() -> rt::awaitable<int> {
      co_await rt::sleep(1ms);
      throw std::runtime_error("winner");
    }());
  };
  auto loser_fails_while_unwinding = []() -> rt::awaitable<void> {
    co_await rt::race(
        []() -> rt::awaitable<void> {
          // The cancelled sleep throws here; swallowing that and throwing afresh gives the loser
          // an error of its own. Although rt::sleep wins, race must report that error.
          try {
            co_await rt::sleep(1h);
          } catch (...) {
          }
          throw std::runtime_error("loser");
        }(),
        rt::sleep(1ms));
  };
  // Unary + turns the captureless lambdas into plain function pointers, so both pairs have one
  // type and fit one initializer list.
  for (auto [make, message] :
       {std::pair{+winner_throws, "winner"}, std::pair{+loser_fails_while_unwinding, "loser"}}) {
    try {
      rt::block_on(make());
      ADD_FAILURE() << "no exception for " << message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(Race, CancellingARaceCancelsAndAwaitsItsBranches) {
  rt::block_on([]() -> rt::awaitable<void> {
    bool a = false, b = false;
    auto inner = [](bool& a, bool& b) -> rt::awaitable<void> {
      co_await rt::race(hang(a), hang(b));
    };
    auto r = co_await rt::race(inner(a, b), rt::sleep(1ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(a && b);
  }());
}

// The service's task starter: a task races a wait on a static stop signal against its work, and
// an exception of the work comes out of the join handle.
constinit rt::WaitQueue stop_signal;

TEST(Race, StopSignalPattern) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto panics = rt::spawn(rt::race(stop_signal.wait(), []() -> rt::awaitable<int> {
      co_await rt::sleep(1ms);
      throw std::runtime_error("panic");
    }()));
    EXPECT_THROW(co_await panics.join(), std::runtime_error);

    auto finishes = rt::spawn(rt::race(stop_signal.wait(), value_after(1ms, 5)));
    auto result = co_await finishes.join();
    EXPECT_EQ(result.index(), 1u);

    bool unwound = false;
    rt::WaitQueue running;
    auto stopped = rt::spawn(rt::race(
        stop_signal.wait(), [](rt::WaitQueue& running, bool& unwound) -> rt::awaitable<int> {
          running.close();
          co_return co_await hang(unwound);
        }(running, unwound)));
    // The work closes `running` as its first step. Without this wait the stop could come before
    // the work starts, and hang would never set `unwound`.
    co_await running.wait();
    stop_signal.close();
    EXPECT_EQ((co_await stopped.join()).index(), 0u);
    EXPECT_TRUE(unwound);

    // Started after the close: the work never runs.
    bool started = false;
    // The stop wait must be the first argument: being ready at once, it keeps the work behind it
    // from starting.
    auto late = rt::spawn(rt::race(stop_signal.wait(), [](bool& started) -> rt::awaitable<int> {
      started = true;
      co_return 1;
    }(started)));
    EXPECT_EQ((co_await late.join()).index(), 0u);
    EXPECT_FALSE(started);
  }());
}

TEST(Race, TwoReceivesRacedAgainstEachOtherLoseNothing) {
  constexpr int kItems = 2000;
  rt::block_on([]() -> rt::awaitable<void> {
    auto [tx1, rx1] = rt::mpsc::channel<int>(8);
    auto [tx2, rx2] = rt::mpsc::channel<int>(8);
    // The sender is a parameter held by the coroutine, so it goes away with the producer, and the
    // receiver then gets an empty optional. The values 0 to 1999 and 2000 to 3999 do not overlap,
    // so each can index `seen`.
    auto produce = [](rt::mpsc::Sender<int> tx, int first) -> rt::awaitable<void> {
      for (int i = first; i < first + kItems; ++i) {
        EXPECT_TRUE(co_await tx.send(i));
      }
    };
    auto p1 = rt::spawn(produce(std::move(tx1), 0));
    auto p2 = rt::spawn(produce(std::move(tx2), kItems));

    std::vector<int> seen(2 * kItems, 0);
    int next1 = 0, next2 = kItems;
    bool open1 = true, open2 = true;
    auto take = [&](std::optional<int> v, int& next, bool& open) {
      if (!v) {
        open = false;
        return;
      }
      EXPECT_EQ(*v, next++);  // per-queue order, no gap, no repeat
      ++seen[*v];
    };
    while (open1 && open2) {
      // Alternate which receive comes first, and race the same receiver against itself too.
      auto r = co_await rt::race(rx1.recv(), rx2.recv(), rx1.recv());
      // Indexes 0 and 2 are both receives on rx1, so they advance the same counter. An item taken
      // by a losing receive would show as a gap in take.
      if (r.index() == 1) {
        take(std::get<1>(r), next2, open2);
      } else {
        take(r.index() == 0 ? std::get<0>(r) : std::get<2>(r), next1, open1);
      }
    }
    while (open1) take(co_await rx1.recv(), next1, open1);
    while (open2) take(co_await rx2.recv(), next2, open2);
    // Joined after draining, since a producer facing a full channel of 8 cannot end until items
    // are taken.
    co_await p1.join();
    co_await p2.join();
    for (int count : seen) EXPECT_EQ(count, 1);
  }());
}

// Both receives are woken in the same instant; the one that loses leaves its item queued.
TEST(Race, ReceiveWokenTogetherWithTheWinnerKeepsItsItem) {
  rt::testing::run_single_threaded([]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx1, rx1] = rt::mpsc::channel<int>(4);
    auto [tx2, rx2] = rt::mpsc::channel<int>(4);
    auto feeder = rt::spawn(
        ex, [](rt::mpsc::Sender<int>& a, rt::mpsc::Sender<int>& b) -> rt::awaitable<void> {
          // The two yields let the race below park both receives first. The sends then follow each
          // other without a suspension, so on this single thread both receives are woken before
          // the race resumes.
          co_await rt::testing::yield();
          co_await rt::testing::yield();
          EXPECT_TRUE(a.try_send(1));
          EXPECT_TRUE(b.try_send(2));
        }(tx1, tx2));
    auto r = co_await rt::race(rx1.recv(), rx2.recv());
    EXPECT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), 1);
    // The 50 ms limit turns a lost item into index 1 instead of a test that hangs.
    auto rest = co_await rt::race(rx2.recv(), rt::sleep(50ms));
    EXPECT_EQ(rest.index(), 0u);
    if (rest.index() == 0) {
      EXPECT_EQ(std::get<0>(rest), 2);
    }
    co_await feeder.join();
  }());
}

TEST(Race, CompletionsComeThroughTheWaitersExecutor) {
  boost::asio::io_context io(1);
  auto [tx, rx] = rt::mpsc::channel<int>(1);
  rt::WaitQueue q;
  rt::Mutex mutex;
  std::optional<rt::Mutex::Guard> held = mutex.try_lock();
  std::vector<bool> inside;
  auto task = rt::spawn(rt::testing::marking_executor(io),
                        [](rt::mpsc::Receiver<int>& rx, rt::WaitQueue& q, rt::Mutex& mutex,
                           std::vector<bool>& inside) -> rt::awaitable<void> {
                          co_await rx.recv();
                          inside.push_back(rt::testing::MarkingExecutor::inside());
                          auto guard = co_await mutex.lock();
                          inside.push_back(rt::testing::MarkingExecutor::inside());
                          co_await rt::race(q.wait(), rt::sleep(1h));
                          inside.push_back(rt::testing::MarkingExecutor::inside());
                        }(rx, q, mutex, inside));
  std::thread waker([&] {
    // The pauses give the task time to suspend at its next wait, so that the completion comes from
    // this thread while the task is waiting.
    std::this_thread::sleep_for(2ms);
    (void)tx.try_send(1);
    std::this_thread::sleep_for(2ms);
    held.reset();
    std::this_thread::sleep_for(2ms);
    q.close();
  });
  // Runs the task on this thread and returns once it has ended, so `inside` is read without a
  // lock.
  io.run();
  waker.join();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(inside, (std::vector<bool>{true, true, true}));
}

}  // namespace
