#include "rt/mpsc.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/test_util.h"
#include "rt/wait_queue.h"

namespace {

using namespace std::chrono_literals;

// True if `rx.recv()` is still waiting after a short while (the queue is open and empty).
rt::awaitable<bool> recv_waits(rt::mpsc::Receiver<int>& rx) {
  auto r = co_await rt::race(rx.recv(), rt::sleep(2ms));
  co_return r.index() == 1;
}

TEST(Mpsc, DrainsEverythingQueuedBeforeReportingClosed) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(8);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.try_send(int{i}));
    { auto gone = std::move(tx); }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(co_await rx.recv(), i);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST(Mpsc, ClosesOnlyWhenTheLastSenderCopyIsGone) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(4);
    auto copy = tx;
    auto assigned = rt::mpsc::channel<int>(1).first;
    assigned = copy;
    { auto gone = std::move(tx); }
    EXPECT_TRUE(co_await recv_waits(rx));
    { auto gone = std::move(copy); }
    EXPECT_TRUE(co_await recv_waits(rx));
    // The last sender wakes a waiting receive.
    auto waiting = rt::spawn(rx.recv());
    co_await rt::sleep(1ms);
    EXPECT_TRUE(co_await assigned.send(9));
    { auto gone = std::move(assigned); }
    EXPECT_EQ(co_await waiting.join(), 9);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST(Mpsc, SendersGetClosedOnceTheReceiverIsGone) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto [tx, rx] = rt::mpsc::channel<std::unique_ptr<int>>(1);
    EXPECT_TRUE(co_await tx.send(std::make_unique<int>(1)));
    // Full: try_send refuses and leaves the value with the caller; send waits.
    auto value = std::make_unique<int>(2);
    EXPECT_EQ(tx.try_send(std::move(value)), std::unexpected(rt::mpsc::TrySendError::Full));
    EXPECT_NE(value, nullptr);
    auto blocked = rt::spawn(tx.send(std::make_unique<int>(3)));
    co_await rt::sleep(2ms);
    EXPECT_FALSE(blocked.is_finished());

    { auto gone = std::move(rx); }
    EXPECT_EQ(co_await blocked.join(), std::unexpected(rt::Closed{}));
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(std::move(value)), std::unexpected(rt::mpsc::TrySendError::Closed));
    EXPECT_NE(value, nullptr);
    EXPECT_EQ(co_await tx.send(std::make_unique<int>(4)), std::unexpected(rt::Closed{}));
  }());
}

TEST(Mpsc, CapacityZeroIsRefused) {
  EXPECT_THROW(rt::mpsc::channel<int>(0), std::invalid_argument);
}

TEST(Mpsc, ManyProducersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kEach = 5000;
  rt::block_on([]() -> rt::awaitable<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(16);
    std::vector<rt::JoinHandle<void>> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(rt::spawn([](rt::mpsc::Sender<int> tx, int p) -> rt::awaitable<void> {
        for (int i = 0; i < kEach; ++i) {
          const int v = p * kEach + i;
          // Mix waiting sends, immediate ones and sends abandoned by a lost race.
          if (i % 3 == 0) {
            auto r = co_await rt::race(tx.send(v), rt::sleep(1h));
            EXPECT_EQ(r.index(), 0u);
          } else if (i % 3 == 1 && tx.try_send(int{v})) {
          } else {
            EXPECT_TRUE(co_await tx.send(v));
          }
        }
      }(tx, p)));
    }
    { auto gone = std::move(tx); }
    std::vector<int> next(kProducers);
    for (int p = 0; p < kProducers; ++p) next[p] = p * kEach;
    int received = 0;
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(*v, next[*v / kEach]++);  // each producer's items in order, once
      ++received;
    }
    EXPECT_EQ(received, kProducers * kEach);
    for (auto& p : producers) co_await p.join();
  }());
}

// try_recv takes what recv would, never waits, and hands the slot it frees to a waiting send.
TEST(Mpsc, TryRecvTakesInOrderWithoutWaitingAndFreesASlot) {
  rt::testing::run_single_threaded([]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_TRUE(tx.try_send(1));
    auto waiting = rt::spawn(ex, tx.send(2));
    co_await rt::testing::yield();
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_TRUE(co_await waiting.join());
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    // Empty and closed: try_recv has nothing, recv tells the end.
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

// A send woken with a freed slot just as it is cancelled hands the slot to the next send.
TEST(Mpsc, CancelledSendQueuesNothingAndPassesItsSlotOn) {
  rt::testing::run_single_threaded([]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    rt::WaitQueue cancel;
    auto first = rt::spawn(ex, rt::race(tx.send(2), cancel.wait()));
    co_await rt::testing::yield();
    auto second = rt::spawn(ex, tx.send(3));
    co_await rt::testing::yield();

    cancel.close();                    // the first send's race is decided for the cancel ...
    EXPECT_EQ(co_await rx.recv(), 1);  // ... while the freed slot is reserved for it
    EXPECT_EQ((co_await first.join()).index(), 1u);
    EXPECT_EQ(co_await rx.recv(), 3);
    EXPECT_TRUE(co_await second.join());
    { auto gone = std::move(tx); }
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

}  // namespace
