#include "trace/console.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "trace/filter.h"
#include "trace/testing.h"
#include "trace/trace.h"

namespace console_test {
namespace {

constexpr std::string_view TRACE_TARGET = "tarnwick::console_test";

using namespace std::chrono;
using trace::Level;
using trace::testing::ScopedSubscriber;

// 2024-05-06T07:08:09.000042Z
const system_clock::time_point FIXED_TIME =
    sys_days(year(2024) / May / 6) + hours(7) + minutes(8) + seconds(9) + microseconds(42);

std::vector<std::string> lines_of(const std::ostringstream& out) {
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

trace::Subscriber console(std::ostream& out, bool colour, std::unique_ptr<trace::Filter> filter) {
  trace::ConsoleOptions options;
  options.colour = colour;
  options.clock = [] { return FIXED_TIME; };
  return trace::Subscriber().with(std::make_unique<trace::ConsoleLayer>(out, options),
                                  std::move(filter));
}

class Console : public ::testing::Test {
 protected:
  std::ostringstream out_;
  ScopedSubscriber subscriber_{console(out_, false, nullptr)};
};

TEST_F(Console, GoldenLines) {
  TRACE_INFO("Starting headless mode");
  TRACE_ERROR("Panic detected, halting system");
  TRACE_WARN("Lost some sub messages", ("unique_id", uint64_t{5}), ("lost", uint64_t{4}));
  TRACE_DEBUG(("Topic {} is {}% full", "a/b", 50), ("s", "say \"hi\"\n"), ("f", 1.5), ("b", false),
              ("i", -3));
  TRACE_TRACE("fine", ("x", trace::EMPTY));
  EXPECT_EQ(lines_of(out_),
            (std::vector<std::string>{
                "2024-05-06T07:08:09.000042Z  INFO tarnwick::console_test: Starting headless mode",
                "2024-05-06T07:08:09.000042Z ERROR tarnwick::console_test: Panic detected, "
                "halting system",
                "2024-05-06T07:08:09.000042Z  WARN tarnwick::console_test: Lost some sub messages "
                "unique_id=5 lost=4",
                "2024-05-06T07:08:09.000042Z DEBUG tarnwick::console_test: Topic a/b is 50% full "
                "s=\"say \\\"hi\\\"\\n\" f=1.5 b=false i=-3",
                "2024-05-06T07:08:09.000042Z TRACE tarnwick::console_test: fine",
            }));
}

TEST_F(Console, SpanChainFromTheOutermost) {
  trace::Span outer = TRACE_SPAN(Level::Info, "collect_logs", ("unique_id", uint64_t{7}),
                                 ("name", trace::debug(std::string("dev-7"))));
  auto in_outer = outer.enter();
  trace::Span plain = TRACE_SPAN(Level::Info, "get_schema");
  auto in_plain = plain.enter();
  trace::Span inner = TRACE_SPAN(Level::Info, "sub_worker", ("lost", trace::EMPTY));
  inner.record("lost", 3);
  auto in_inner = inner.enter();
  TRACE_INFO("Sub worker started");
  inner.record("lost", 4);
  TRACE_WARN("again");
  TRACE_EVENT_WITH_PARENT(plain, Level::Info, "explicit");
  EXPECT_EQ(lines_of(out_),
            (std::vector<std::string>{
                "2024-05-06T07:08:09.000042Z  INFO collect_logs{unique_id=7 name=\"dev-7\"}:"
                "get_schema:sub_worker{lost=3}: tarnwick::console_test: Sub worker started",
                "2024-05-06T07:08:09.000042Z  WARN collect_logs{unique_id=7 name=\"dev-7\"}:"
                "get_schema:sub_worker{lost=3 lost=4}: tarnwick::console_test: again",
                "2024-05-06T07:08:09.000042Z  INFO collect_logs{unique_id=7 name=\"dev-7\"}:"
                "get_schema: tarnwick::console_test: explicit",
            }));
}

TEST(ConsoleFilter, HidesFilteredEventsAndSpans) {
  std::ostringstream out;
  ScopedSubscriber subscriber(
      console(out, false, std::make_unique<trace::LevelFilter>(trace::LevelFilter::parse("info"))));
  trace::Span shown = TRACE_SPAN(Level::Info, "shown");
  auto in_shown = shown.enter();
  trace::Span hidden = TRACE_SPAN(Level::Debug, "hidden", ("n", 1));
  auto in_hidden = hidden.enter();
  TRACE_DEBUG("dropped");
  TRACE_INFO("kept");
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                               "2024-05-06T07:08:09.000042Z  INFO shown: tarnwick::console_test: "
                               "kept",
                           }));
}

TEST(ConsoleColour, GoldenColouredLine) {
  std::ostringstream out;
  ScopedSubscriber subscriber(console(out, true, nullptr));
  trace::Span span = TRACE_SPAN(Level::Info, "sub_worker", ("unique_id", 5));
  auto entered = span.enter();
  TRACE_WARN("Lost", ("lost", 2));
  EXPECT_EQ(out.str(),
            "\x1b[2m2024-05-06T07:08:09.000042Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[1msub_worker\x1b[0m\x1b[1m{\x1b[0m\x1b[3munique_id\x1b[0m\x1b[2m=\x1b[0m5"
            "\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m \x1b[2mtarnwick::console_test\x1b[0m\x1b[2m:\x1b[0m "
            "Lost \x1b[3mlost\x1b[0m\x1b[2m=\x1b[0m2\n");
}

TEST(ConsoleOptions, NoColorSetAndNotEmptyTurnsColourOff) {
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(trace::ConsoleOptions::from_env().colour);
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(trace::ConsoleOptions::from_env().colour);
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(trace::ConsoleOptions::from_env().colour);
  ::unsetenv("NO_COLOR");
}

TEST_F(Console, LinesOfManyThreadsStayWhole) {
  constexpr int THREADS = 4;
  constexpr int EVENTS = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      trace::Span span = TRACE_ROOT_SPAN(Level::Info, "worker", ("t", t));
      for (int i = 0; i < EVENTS; ++i) {
        auto entered = span.enter();
        TRACE_INFO("tick", ("t", t), ("i", i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every line is whole, and each (t, i) appears once.
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines_of(out_)) {
    const size_t t_at = line.find("{t=");
    const size_t i_at = line.rfind(" i=");
    ASSERT_TRUE(t_at != std::string::npos && i_at != std::string::npos) << line;
    const int t = std::stoi(line.substr(t_at + 3));
    const int i = std::stoi(line.substr(i_at + 3));
    EXPECT_EQ(line, fmt::format("2024-05-06T07:08:09.000042Z  INFO worker{{t={}}}: "
                                "tarnwick::console_test: tick t={} i={}",
                                t, t, i));
    seen.emplace(t, i);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(THREADS * EVENTS));
}

}  // namespace
}  // namespace console_test
