/*
 * Records what a layer sees while coroutines run on an io_context and checks the parent of the
 * recorded events. The fixture installs a recording layer, the tests spawn coroutines and run the
 * context until no work is left, and then they read the recorded lines back as text. One test
 * enters a span by hand between suspensions, while the others let SpanExecutor enter it around the
 * steps of a task, on one thread and then on two.
 */
#include "trace/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "trace/testing.h"
#include "trace/trace.h"

namespace executor_test {
namespace {

// Shows up as the target in the recorded lines, so the strings compared below must change along
// with it.
constexpr std::string_view TRACE_TARGET = "tarnwick::executor_test";

namespace asio = boost::asio;
using trace::Level;
using trace::testing::Recording;
using trace::testing::RecordingLayer;
using trace::testing::ScopedSubscriber;

class SpanExecutorTest : public ::testing::Test {
 protected:
  // Must stay declared before subscriber_, whose initializer reads it; members are initialized in
  // declaration order.
  std::shared_ptr<Recording> recording_ = std::make_shared<Recording>();
  ScopedSubscriber subscriber_{
      trace::Subscriber().with(std::make_unique<RecordingLayer>(recording_))};
};

// Suspends the caller for about a millisecond so that other work can run. The timer is built from
// the coroutine's own executor, so a task spawned through in_span() also resumes inside its span.
asio::awaitable<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
}

// A coroutine that enters a span only between suspensions, as it must: its neighbour on the same
// thread never sees the span.
TEST_F(SpanExecutorTest, SpanEnteredByOneCoroutineIsNotSeenByAnother) {
  asio::io_context io;
  trace::Span span = TRACE_ROOT_SPAN(Level::Info, "a");
  auto a = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      {
        // The inner block ends the guard before the co_await. Held across the suspension, the span
        // would stay on the thread's stack while b runs, and b's events would get parent=1.
        auto entered = span.enter();
        TRACE_INFO("in a");
      }
      co_await pause();
    }
  };
  // Both lambdas capture by reference and their coroutines reach the captures through the closure
  // objects, so a and b have to outlive io.run().
  auto b = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      TRACE_INFO("in b");
      co_await pause();
    }
  };
  asio::co_spawn(io, a(), asio::detached);
  asio::co_spawn(io, b(), asio::detached);
  io.run();
  int a_events = 0, b_events = 0;
  for (const std::string& line : recording_->take()) {
    if (line.find("message=Debug:in a") != std::string::npos) {
      ++a_events;
      // The trailing space keeps "parent=1 " from matching a longer id such as 10.
      EXPECT_NE(line.find("parent=1 "), std::string::npos) << line;
    }
    if (line.find("message=Debug:in b") != std::string::npos) {
      ++b_events;
      EXPECT_NE(line.find("parent=- "), std::string::npos) << line;
    }
  }
  EXPECT_EQ(a_events, 3);
  EXPECT_EQ(b_events, 3);
}

TEST_F(SpanExecutorTest, TaskRunsEveryResumptionInsideItsSpan) {
  asio::io_context io;
  auto task = []() -> asio::awaitable<void> {
    TRACE_INFO("before");
    co_await pause();
    TRACE_INFO("after");
  };
  auto other = []() -> asio::awaitable<void> {
    co_await pause();
    TRACE_INFO("other");
  };
  {
    // The local handle goes away with this block, before io.run(), so the span then lives on
    // through the executor copies that the task holds.
    trace::Span span = TRACE_SPAN(Level::Info, "task");
    asio::co_spawn(trace::in_span(span, io.get_executor()), task(), asio::detached);
  }
  // Spawned on the plain context and sharing the thread with the task, so it would pick up
  // parent=1 if a step left the span entered.
  asio::co_spawn(io, other(), asio::detached);
  io.run();

  std::vector<std::string> lines = recording_->take();
  std::vector<std::string> events;
  int enters = 0, exits = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("event")) events.push_back(line);
    enters += line == "enter 1";
    exits += line == "exit 1";
  }
  // Both timers last about the same time, so "after" and "other" may come in either order. Sorting
  // fixes it: "parent=-" sorts before "parent=1".
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{
                        "event INFO tarnwick::executor_test parent=- message=Debug:other",
                        "event INFO tarnwick::executor_test parent=1 message=Debug:after",
                        "event INFO tarnwick::executor_test parent=1 message=Debug:before",
                    }));
  EXPECT_GE(enters, 2);  // at least once before and once after the suspension
  EXPECT_EQ(enters, exits);
  EXPECT_EQ(lines.front(), "new_span 1 task parent=- root=false");
  // Closed once the task and every copy of its executor are gone.
  const auto after = std::find(lines.begin(), lines.end(),
                               "event INFO tarnwick::executor_test parent=1 message=Debug:after");
  // If the "after" event is missing, the search returns lines.end() and the count is 0, so this
  // fails too.
  EXPECT_EQ(std::count(after, lines.end(), "close 1"), 1);
}

TEST_F(SpanExecutorTest, WorksThroughAnyIoExecutorOnManyThreads) {
  asio::io_context io;
  constexpr int TASKS = 8;
  auto task = [](int n) -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      TRACE_INFO("step", ("task", n));
      co_await pause();
    }
  };
  for (int n = 0; n < TASKS; ++n) {
    trace::Span span = TRACE_ROOT_SPAN(Level::Info, "task", ("task", n));
    // Type erasure goes through the query, require and prefer members of SpanExecutor; the last
    // two wrap their result again, so the span is kept.
    asio::any_io_executor executor = trace::in_span(span, io.get_executor());
    asio::co_spawn(executor, task(n), asio::detached);
  }
  // The tasks are queued before either thread calls run(), so neither finds the context idle and
  // returns early. The join comes before the recording is read.
  std::thread worker([&] { io.run(); });
  io.run();
  worker.join();

  // Span ids are 1..TASKS in creation order, so task n runs in span n + 1.
  int events = 0;
  for (const std::string& line : recording_->take()) {
    if (!line.starts_with("event")) continue;
    ++events;
    const size_t at = line.find("task=I64:");
    ASSERT_NE(at, std::string::npos);
    // Skips the 9 characters of "task=I64:"; stoi stops at the first non-digit. A line with task 3
    // must have parent=4.
    const int n = std::stoi(line.substr(at + 9));
    EXPECT_NE(line.find(fmt::format("parent={} ", n + 1)), std::string::npos) << line;
  }
  EXPECT_EQ(events, TASKS * 4);
}

}  // namespace
}  // namespace executor_test
