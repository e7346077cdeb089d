/*
 * Runs coroutines against a broadcast channel and checks what each receiver sees: lag, late
 * subscription, closing, sending to nobody and lost races. Values are consecutive integers, so a
 * lost, repeated or reordered one breaks a comparison against a running counter. Tests that await
 * run inside rt::block_on; the others call the channel directly.
 */
#include "rt/broadcast.h"

#include <gtest/gtest.h>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"

namespace {

using namespace std::chrono_literals;
using rt::broadcast::RecvError;

rt::awaitable<void> expect_values(rt::broadcast::Receiver<int>& rx, int first, int last) {
  for (int i = first; i <= last; ++i) EXPECT_EQ(co_await rx.recv(), i);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedAndGoesOnWithTheOldest) {
  struct Case {
    std::size_t depth;
    int sent;
    std::uint64_t missed;  // the ring holds depth rounded up to a power of two
  };
  // Depth 20 gives a ring of 32: 32 sends lose nothing, while the 33rd pushes out value 0, so one
  // is missed and reading resumes at 1. Depth 1 keeps only the last of three values, 2.
  for (Case c : {Case{16, 20, 4}, Case{20, 32, 0}, Case{20, 33, 1}, Case{1, 3, 2}}) {
    rt::block_on([](Case c) -> rt::awaitable<void> {
      auto [tx, rx] = rt::broadcast::channel<int>(c.depth);
      for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1u);
      if (c.missed != 0) {
        EXPECT_EQ(co_await rx.recv(), std::unexpected(RecvError::lagged(c.missed)));
      }
      co_await expect_values(rx, static_cast<int>(c.missed), c.sent - 1);
      // With everything read, another receive has to stay pending, so the sleep wins with index 1.
      auto r = co_await rt::race(rx.recv(), rt::sleep(1ms));
      EXPECT_EQ(r.index(), 1u) << "depth " << c.depth;
    }(c));
  }
}

TEST(Broadcast, EveryReceiverGetsEveryValueAndNewOnesOnlyLaterValues) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto [tx, rx] = rt::broadcast::channel<int>(8);
    tx.send(1);
    auto late = tx.subscribe();
    EXPECT_EQ(tx.send(2), 2u);
    co_await expect_values(rx, 1, 2);
    co_await expect_values(late, 2, 2);
  }());
}

TEST(Broadcast, ClosesOnceTheLastSenderIsGoneAndHeldValuesAreRead) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto [tx, rx] = rt::broadcast::channel<int>(4);
    auto copy = tx;
    // Starts the receive before anything is sent; the sleep gives it time to suspend, so that the
    // send has a waiter to wake.
    auto waiting = rt::spawn(rx.recv());
    co_await rt::sleep(1ms);
    tx.send(1);
    EXPECT_EQ(co_await waiting.join(), 1);
    tx.send(2);
    copy.send(3);
    { auto gone = std::move(tx); }
    EXPECT_EQ(co_await rx.recv(), 2);
    { auto gone = std::move(copy); }
    EXPECT_EQ(co_await rx.recv(), 3);
    EXPECT_EQ(co_await rx.recv(), std::unexpected(RecvError::closed()));
    EXPECT_EQ(co_await rx.recv(), std::unexpected(RecvError::closed()));
  }());
}

TEST(Broadcast, SendFailsWithoutReceivers) {
  auto [tx, rx] = rt::broadcast::channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), std::unexpected(rt::broadcast::NoReceivers{}));
  auto again = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
}

TEST(Broadcast, DepthZeroIsRefused) {
  EXPECT_THROW(rt::broadcast::channel<int>(0), std::invalid_argument);
}

TEST(Broadcast, ReceiveThatLosesARaceTakesNothing) {
  rt::block_on([]() -> rt::awaitable<void> {
    // Deeper than the 1000 values sent, so neither receiver can lag however slowly it reads.
    auto [tx, a] = rt::broadcast::channel<int>(1024);
    auto b = tx.subscribe();
    auto producer = rt::spawn([](rt::broadcast::Sender<int> tx) -> rt::awaitable<void> {
      for (int i = 0; i < 1000; ++i) {
        tx.send(i);
        if (i % 16 == 0) co_await rt::sleep(10us);
      }
    }(std::move(tx)));
    int next_a = 0, next_b = 0;
    while (next_a < 1000 && next_b < 1000) {
      auto r = co_await rt::race(a.recv(), b.recv());
      auto& next = r.index() == 0 ? next_a : next_b;
      // Had the losing receive taken a value, that receiver's next result would be ahead of its
      // counter.
      EXPECT_EQ(r.index() == 0 ? std::get<0>(r) : std::get<1>(r), next++);
    }
    while (next_a < 1000) EXPECT_EQ(co_await a.recv(), next_a++);
    while (next_b < 1000) EXPECT_EQ(co_await b.recv(), next_b++);
    // The producer coroutine owns the only sender, so its end closes the channel.
    EXPECT_EQ(co_await a.recv(), std::unexpected(RecvError::closed()));
    co_await producer.join();
  }());
}

}  // namespace
