// A test that closes the stop signal does so in a process of its own: the signal closes once per
// process.
#include "tarnwick/stopper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rt/mpsc.h"
#include "rt/runtime.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/tuple_awaitable.h"
#include "tarnwick/stopper_testing.h"
#include "trace/testing.h"

namespace tarnwick::stopper {
namespace {

using trace::testing::Recording;
using trace::testing::RecordingLayer;

constexpr const char* PANIC_LINE =
    "event ERROR tarnwick::stopper parent=- message=Debug:Panic detected, halting system";

struct Capture {
  std::shared_ptr<Recording> recording = std::make_shared<Recording>();
  trace::testing::ScopedSubscriber scope{
      trace::Subscriber().with(std::make_unique<RecordingLayer>(recording))};
};

// Says it has started, then waits on a queue that nobody fills: only the stop signal ends it.
rt::awaitable<int> forever(rt::mpsc::Sender<int> started,
                           std::shared_ptr<std::atomic<bool>> dropped) {
  struct OnDrop {
    std::shared_ptr<std::atomic<bool>> flag;
    ~OnDrop() { *flag = true; }
  } on_drop{std::move(dropped)};
  auto [tx, rx] = rt::mpsc::channel<int>(1);
  (void)co_await started.send(1);
  auto v = co_await rx.recv();
  co_return v.value_or(-1);
}

rt::awaitable<int> answer() { co_return 42; }

rt::awaitable<void> boom() {
  co_await rt::sleep(std::chrono::milliseconds(1));
  throw std::runtime_error("boom");
}

TEST(Stopper, WorkThatFinishesYieldsItsOutputAndLeavesTheSignalOpen) {
  Capture capture;
  auto r = rt::block_on(spawn(answer()).join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_FALSE(Stopper().is_stopped());
  EXPECT_TRUE(capture.recording->take().empty());
}

TEST(Stopper, ClosingEndsRunningWorkWhereItStandsAndRunsItsDestructors) {
  testing::in_own_process([] {
    auto [started, is_started] = rt::mpsc::channel<int>(1);
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    auto handle = spawn(forever(started, dropped));
    rt::block_on(is_started.recv());
    Stopper().stop();
    Stopper().stop();  // a second close changes nothing
    auto r = rt::block_on(handle.join());
    EXPECT_EQ(r, std::unexpected(Stopped{}));
    EXPECT_TRUE(*dropped);
    EXPECT_TRUE(Stopper().is_stopped());
  });
}

TEST(Stopper, WorkStartedAfterTheCloseNeverRuns) {
  testing::in_own_process([] {
    Stopper().stop();
    std::atomic<bool> ran = false;
    auto work = [&]() -> rt::awaitable<int> {
      ran = true;
      co_return 1;
    };
    auto r = rt::block_on(spawn(work()).join());
    EXPECT_EQ(r, std::unexpected(Stopped{}));
    EXPECT_FALSE(ran);
  });
}

TEST(Stopper, APanickingTaskLogsOnceHaltsItsSiblingsAndReportsThePanic) {
  testing::in_own_process([] {
    Capture capture;
    auto [started, is_started] = rt::mpsc::channel<int>(1);
    auto sibling = spawn(forever(started, std::make_shared<std::atomic<bool>>(false)));
    rt::block_on(is_started.recv());
    auto panicking = spawn(boom());

    // The sibling ends as soon as the signal closes, before anyone joins the panicking task.
    EXPECT_EQ(rt::block_on(sibling.join()), std::unexpected(Stopped{}));
    EXPECT_THROW(rt::block_on(panicking.join()), std::runtime_error);
    EXPECT_TRUE(Stopper().is_stopped());
    auto lines = capture.recording->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], PANIC_LINE);
  });
}

TEST(Stopper, AGuardDestroyedByAnUnwindingThreadHaltsTheService) {
  testing::in_own_process([] {
    Capture capture;
    std::thread ui([] {
      try {
        Stopper guard;
        EXPECT_FALSE(guard.is_stopped());
        throw std::runtime_error("ui failed");
      } catch (const std::runtime_error&) {
      }
    });
    ui.join();
    EXPECT_TRUE(Stopper().is_stopped());
    auto lines = capture.recording->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], PANIC_LINE);
  });
}

TEST(Stopper, AGuardMadeDuringUnwindingOnlyReportsItsOwnPanic) {
  struct MakesAGuard {
    ~MakesAGuard() { Stopper guard; }
  };
  try {
    MakesAGuard m;
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(Stopper().is_stopped());
}

// ---- Group: tasks on one strand that the signal ends together ----

// Says it is there, then waits on a queue that nobody fills: only the stop signal ends it. Its
// `alive` sender goes with it.
rt::awaitable<void> hold_until_stopped(rt::mpsc::Sender<int> alive) {
  (void)co_await alive.send(1);
  auto [tx, rx] = rt::mpsc::channel<int>(1);
  (void)co_await rx.recv();
}

rt::awaitable<void> step_then_send(bool& stepped, rt::mpsc::Sender<int> done) {
  stepped = true;
  co_await rt::sleep(std::chrono::milliseconds(1));
  (void)co_await done.send(1);
}

rt::awaitable<void> throw_after_a_wait() {
  co_await rt::sleep(std::chrono::milliseconds(1));
  throw std::runtime_error("boom");
}

// Runs `body(strand)` on a new strand of the runtime and waits for it.
template <class F>
void on_a_strand(F body) {
  auto strand = boost::asio::make_strand(rt::executor());
  rt::block_on(rt::spawn(strand, body(strand)).join());
}

TEST(StopperGroup, ATaskStartsOnTheSpawnersStackAndOutlivesTheGroupHandle) {
  Capture capture;
  auto [done, is_done] = rt::mpsc::channel<int>(1);
  bool stepped = false;
  on_a_strand([&](boost::asio::any_io_executor strand) -> rt::awaitable<void> {
    auto group = Group::make(strand);
    group->spawn(step_then_send(stepped, done));
    EXPECT_TRUE(stepped);  // up to its first wait before spawn returned
    group.reset();
    co_return;
  });
  EXPECT_EQ(rt::block_on(is_done.recv()), 1);
  EXPECT_FALSE(Stopper().is_stopped());
  EXPECT_TRUE(capture.recording->take().empty());
}

TEST(StopperGroup, ClosingEndsEveryTaskWithoutAPanicAndLaterTasksNeverRun) {
  testing::in_own_process([] {
    Capture capture;
    auto [alive, watch] = rt::mpsc::channel<int>(4);
    std::shared_ptr<Group> group;
    on_a_strand([&](boost::asio::any_io_executor strand) -> rt::awaitable<void> {
      group = Group::make(strand);
      for (int i = 0; i < 3; ++i) group->spawn(hold_until_stopped(alive));
      co_return;
    });
    { auto gone = std::move(alive); }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rt::block_on(watch.recv()), 1);
    Stopper().stop();
    // Every task has ended (and dropped its sender) although the group's handle is still held.
    EXPECT_EQ(rt::block_on(watch.recv()), std::nullopt);
    bool stepped = false;
    auto [done, is_done] = rt::mpsc::channel<int>(1);
    on_a_strand([&](boost::asio::any_io_executor) -> rt::awaitable<void> {
      group->spawn(step_then_send(stepped, std::move(done)));
      co_return;
    });
    EXPECT_FALSE(stepped);
    EXPECT_EQ(rt::block_on(is_done.recv()), std::nullopt);
    EXPECT_TRUE(capture.recording->take().empty());
  });
}

TEST(StopperGroup, APanickingTaskLogsOnceAndEndsItsSiblings) {
  testing::in_own_process([] {
    Capture capture;
    auto [alive, watch] = rt::mpsc::channel<int>(1);
    on_a_strand([&](boost::asio::any_io_executor strand) -> rt::awaitable<void> {
      auto group = Group::make(strand);
      group->spawn(hold_until_stopped(std::move(alive)));
      group->spawn(throw_after_a_wait());
      co_return;
    });
    EXPECT_EQ(rt::block_on(watch.recv()), 1);
    EXPECT_EQ(rt::block_on(watch.recv()), std::nullopt);
    EXPECT_TRUE(Stopper().is_stopped());
    auto lines = capture.recording->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], PANIC_LINE);
  });
}

// Waits on a queue that nobody fills, and reports its `name` on `ended` however it ends.
rt::awaitable<void> wait_then_report(int name, rt::mpsc::Sender<int> ended) {
  struct Report {
    int name;
    rt::mpsc::Sender<int> ended;
    ~Report() { (void)ended.try_send(int{name}); }
  } report{name, std::move(ended)};
  auto [tx, rx] = rt::mpsc::channel<int>(1);
  (void)co_await rx.recv();
}

TEST(StopperGroup, ATaskEndedByItsHandleEndsAloneWithoutAPanicAndAnOldHandleReachesNoOther) {
  Capture capture;
  auto [report, ended] = rt::mpsc::channel<int>(8);
  auto strand = boost::asio::make_strand(rt::executor());
  const auto on_strand = [&](auto body) { rt::block_on(rt::spawn(strand, body()).join()); };
  std::shared_ptr<Group> group;
  Group::Task first, second, third;
  on_strand([&]() -> rt::awaitable<void> {
    group = Group::make(strand);
    first = group->spawn(wait_then_report(1, report));
    second = group->spawn(wait_then_report(2, report));
    first.cancel();
    co_return;
  });
  EXPECT_EQ(rt::block_on(ended.recv()), 1);
  // The third may take the first one's place in the group; the first's handle reaches none of
  // them: each ending is reported before the next cancel is made, so a stray one would come first.
  on_strand([&]() -> rt::awaitable<void> {
    third = group->spawn(wait_then_report(3, std::move(report)));
    first.cancel();
    co_return;
  });
  on_strand([&]() -> rt::awaitable<void> {
    second.cancel();
    co_return;
  });
  EXPECT_EQ(rt::block_on(ended.recv()), 2);
  on_strand([&]() -> rt::awaitable<void> {
    second.cancel();
    third.cancel();
    co_return;
  });
  EXPECT_EQ(rt::block_on(ended.recv()), 3);
  EXPECT_FALSE(Stopper().is_stopped());
  EXPECT_TRUE(capture.recording->take().empty());
}

// ---- The orderly stop ----

// Says it has started, then waits for an hour, deaf to cancellation (as a write that must go out
// whole is).
rt::awaitable<void> deaf_for_an_hour(rt::mpsc::Sender<int> started) {
  (void)co_await started.send(1);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  (void)co_await timer.async_wait(
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), rt::tuple_awaitable));
}

// As forever, for a group.
rt::awaitable<void> forever_in_group(rt::mpsc::Sender<int> started,
                                     std::shared_ptr<std::atomic<bool>> dropped) {
  (void)co_await forever(std::move(started), std::move(dropped));
}

TEST(StopAndWait, ReturnsOnceEveryTaskHasUnwoundAndNoLaterThanItsLimit) {
  testing::in_own_process([] {
    // Tasks of both starters, each held on a wait that only the stop ends.
    constexpr int EACH = 50;
    auto [started, is_started] = rt::mpsc::channel<int>(2 * EACH);
    std::vector<std::shared_ptr<std::atomic<bool>>> dropped;
    std::vector<rt::JoinHandle<Outcome<int>>> handles;
    for (int i = 0; i < EACH; ++i) {
      dropped.push_back(std::make_shared<std::atomic<bool>>(false));
      handles.push_back(spawn(forever(started, dropped.back())));
    }
    std::shared_ptr<Group> group;
    on_a_strand([&](boost::asio::any_io_executor strand) -> rt::awaitable<void> {
      group = Group::make(strand);
      for (int i = 0; i < EACH; ++i) {
        dropped.push_back(std::make_shared<std::atomic<bool>>(false));
        group->spawn(forever_in_group(started, dropped.back()));
      }
      co_return;
    });
    for (int i = 0; i < 2 * EACH; ++i) EXPECT_EQ(rt::block_on(is_started.recv()), 1);
    EXPECT_TRUE(stop_and_wait(std::chrono::seconds(60)));
    // Every task had unwound by then: its destructors had run.
    for (const auto& d : dropped) EXPECT_TRUE(*d);
  });
  testing::in_own_process([] {
    auto [started, is_started] = rt::mpsc::channel<int>(1);
    auto handle = spawn(deaf_for_an_hour(started));
    EXPECT_EQ(rt::block_on(is_started.recv()), 1);
    EXPECT_FALSE(stop_and_wait(std::chrono::milliseconds(50)));
  });
}

}  // namespace
}  // namespace tarnwick::stopper
