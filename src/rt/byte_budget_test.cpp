#include "rt/byte_budget.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/test_util.h"
#include "rt/wait_queue.h"

namespace {

using namespace std::chrono_literals;

// Tasks that each reserve bytes, note their name once granted, and hold them until released.
class Holders {
 public:
  Holders(rt::ByteBudget& budget, boost::asio::any_io_executor ex)
      : budget_(budget), ex_(std::move(ex)) {}

  // Starts one and lets it reach its wait.
  rt::awaitable<void> add(std::size_t n, int name) {
    tasks_.push_back(rt::spawn(ex_, hold(budget_, n, name, granted_, done_)));
    co_await rt::testing::yield();
  }
  const std::vector<int>& granted() const { return granted_; }
  rt::awaitable<void> release_all() {
    done_.close();
    for (auto& t : tasks_) co_await t.join();
  }

 private:
  static rt::awaitable<void> hold(rt::ByteBudget& budget, std::size_t n, int name,
                                  std::vector<int>& granted, rt::WaitQueue& done) {
    rt::ByteBudget::Hold hold = co_await budget.reserve(n);
    granted.push_back(name);
    co_await done.wait();
  }

  rt::ByteBudget& budget_;
  boost::asio::any_io_executor ex_;
  std::vector<int> granted_;
  rt::WaitQueue done_;
  std::vector<rt::JoinHandle<void>> tasks_;
};

TEST(ByteBudget, ReservationsAreGrantedInArrivalOrderWhileTakingNeverWaits) {
  rt::testing::run_single_threaded([]() -> rt::awaitable<void> {
    rt::ByteBudget budget(100);
    Holders holders(budget, co_await boost::asio::this_coro::executor);
    rt::ByteBudget::Hold first = co_await budget.reserve(60);
    // 50 does not fit; 10 would, but waits behind it.
    co_await holders.add(50, 1);
    co_await holders.add(10, 2);
    EXPECT_TRUE(holders.granted().empty());
    // Bytes in hand are taken at once, past the whole.
    rt::ByteBudget::Hold made = budget.take(200);
    EXPECT_EQ(budget.held(), 260u);
    first.resize(10);  // 210 held: still nothing fits
    co_await rt::testing::yield();
    EXPECT_TRUE(holders.granted().empty());
    made = {};  // 10 held: both fit now, in their order
    co_await rt::testing::yield();
    EXPECT_EQ(holders.granted(), (std::vector<int>{1, 2}));
    EXPECT_EQ(budget.held(), 70u);
    // Given back as it goes, then all at once.
    first.give_back(4);
    EXPECT_EQ(first.bytes(), 6u);
    first.give_back(100);
    EXPECT_EQ(first.bytes(), 0u);
    co_await holders.release_all();
    EXPECT_EQ(budget.held(), 0u);
  }());
}

TEST(ByteBudget, AReservationLargerThanTheWholeWaitsUntilNothingIsHeld) {
  rt::testing::run_single_threaded([]() -> rt::awaitable<void> {
    rt::ByteBudget budget(100);
    Holders holders(budget, co_await boost::asio::this_coro::executor);
    std::optional<rt::ByteBudget::Hold> small = budget.take(1);
    co_await holders.add(500, 1);
    EXPECT_TRUE(holders.granted().empty());
    small.reset();
    co_await rt::testing::yield();
    EXPECT_EQ(holders.granted(), std::vector<int>{1});
    EXPECT_EQ(budget.held(), 500u);
    co_await holders.release_all();
  }());
}

TEST(ByteBudget, ACancelledWaiterKeepsNothingAndHoldsNobodyBack) {
  rt::testing::run_single_threaded([]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::ByteBudget budget(100);
    Holders holders(budget, ex);
    const auto cancellable = [&](std::size_t n, rt::WaitQueue& cancel) {
      return rt::spawn(ex, rt::race(budget.reserve(n), cancel.wait()));
    };
    // Cancelled while it waits at the front: the one behind it, whose bytes fit, goes.
    std::optional<rt::ByteBudget::Hold> held = co_await budget.reserve(60);
    rt::WaitQueue cancel_front;
    auto front = cancellable(50, cancel_front);
    co_await rt::testing::yield();
    co_await holders.add(10, 2);
    EXPECT_TRUE(holders.granted().empty());
    cancel_front.close();
    EXPECT_EQ((co_await front.join()).index(), 1u);
    co_await rt::testing::yield();
    EXPECT_EQ(holders.granted(), std::vector<int>{2});
    EXPECT_EQ(budget.held(), 70u);
    co_await holders.release_all();
    // Granted its bytes in the instant it is cancelled: it gives them back.
    std::optional more = budget.take(40);
    rt::WaitQueue cancel_granted;
    auto granted = cancellable(50, cancel_granted);
    co_await rt::testing::yield();
    cancel_granted.close();  // the waiter's race is decided for the cancel branch first ...
    held.reset();            // ... and the bytes are granted to its reserve branch
    more.reset();
    EXPECT_EQ((co_await granted.join()).index(), 1u);
    EXPECT_EQ(budget.held(), 0u);
  }());
}

TEST(ByteBudget, ReservationsNeverHoldMoreThanTheWholeOnManyThreads) {
  rt::block_on([]() -> rt::awaitable<void> {
    rt::ByteBudget budget(100);
    std::size_t inside = 0;
    std::size_t most = 0;
    std::mutex m;
    std::vector<rt::JoinHandle<void>> tasks;
    for (std::size_t t = 0; t < 8; ++t) {
      tasks.push_back(rt::spawn([](rt::ByteBudget& budget, std::size_t n, std::size_t& inside,
                                   std::size_t& most, std::mutex& m) -> rt::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          rt::ByteBudget::Hold hold = co_await budget.reserve(n);
          {
            std::lock_guard l(m);
            most = std::max(most, inside += n);
          }
          co_await rt::sleep(100us);
          std::lock_guard l(m);
          inside -= n;
        }
      }(budget, 20 + 10 * t, inside, most, m)));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_LE(most, 100u);
    EXPECT_EQ(budget.held(), 0u);
  }());
}

}  // namespace
