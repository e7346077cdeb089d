#include "rt/wait_queue.h"

#include <gtest/gtest.h>

#include <atomic>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"

namespace {

using namespace std::chrono_literals;

constinit rt::WaitQueue static_queue;

TEST(WaitQueue, CloseWakesEveryWaiter) {
  rt::WaitQueue q;
  std::atomic<int> woken = 0;
  std::vector<rt::JoinHandle<void>> handles;
  for (int i = 0; i < 50; ++i) {
    handles.push_back(rt::spawn([&]() -> rt::awaitable<void> {
      co_await q.wait();
      ++woken;
    }()));
  }
  rt::block_on([&]() -> rt::awaitable<void> {
    co_await rt::sleep(10ms);
    EXPECT_EQ(woken, 0);
    q.close();
    for (auto& h : handles) co_await h.join();
  }());
  EXPECT_EQ(woken, 50);
  EXPECT_TRUE(q.is_closed());
}

TEST(WaitQueue, RaceAgainstStatic) {
  auto r = rt::block_on(rt::race(static_queue.wait(), rt::sleep(1ms)));
  EXPECT_EQ(r.index(), 1u);
}

}  // namespace
