/*
 * Checks which lines are kept and in what order, first by writing to the stream directly, then
 * through a console layer with an error filter.
 */
#include "tarnwick/error_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "trace/console.h"
#include "trace/filter.h"
#include "trace/testing.h"
#include "trace/trace.h"

namespace tarnwick {
namespace {

constexpr std::string_view TRACE_TARGET = "tarnwick::error_lines_test";

TEST(ErrorLines, KeepsTheNewestWholeLinesOldestFirst) {
  ErrorLines kept;
  for (int i = 0; i < 25; ++i) kept.stream() << "line " << i << '\n' << std::flush;
  kept.stream() << "unfinished";
  const std::vector<std::string> lines = kept.take();
  ASSERT_EQ(lines.size(), ErrorLines::KEPT);
  EXPECT_EQ(lines.front(), "line 5\n");
  EXPECT_EQ(lines.back(), "line 24\n");
  // The unfinished text is still held but not returned; the next write ends it, and it comes out
  // as one line.
  EXPECT_TRUE(kept.take().empty());
  kept.stream() << " now\n";
  EXPECT_EQ(kept.take(), std::vector<std::string>{"unfinished now\n"});
}

TEST(ErrorLines, KeepsWhatTheConsoleWouldPrintUnderAnErrorFilter) {
  // Declared before the subscriber, whose layer writes to this stream, so that it is destroyed
  // after it.
  ErrorLines kept;
  trace::ConsoleOptions options;
  options.colour = false;
  // A clock fixed at the epoch makes the timestamp in the expected line constant.
  options.clock = [] { return std::chrono::system_clock::time_point{}; };
  trace::testing::ScopedSubscriber subscriber(trace::Subscriber().with(
      std::make_unique<trace::ConsoleLayer>(kept.stream(), options),
      std::make_unique<trace::LevelFilter>(trace::LevelFilter::parse("error"))));
  TRACE_INFO("Not kept");
  TRACE_ERROR("Cannot listen", ("e", "Address already in use"));
  EXPECT_EQ(kept.take(), std::vector<std::string>{
                             "1970-01-01T00:00:00.000000Z ERROR tarnwick::error_lines_test: "
                             "Cannot listen e=\"Address already in use\"\n"});
}

}  // namespace
}  // namespace tarnwick
