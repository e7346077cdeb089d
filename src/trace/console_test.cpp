#include "trace/console.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <optional>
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

// A pipe as small as the kernel makes one, and a thread that reads it to its end once started,
// which can be paused.
class SmallPipe {
 public:
  SmallPipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  }
  ~SmallPipe() {
    close_write_end();
    start_reading();
    reader_.join();
    ::close(fds_[0]);
  }
  int write_end() const { return fds_[1]; }
  std::size_t size() const { return static_cast<std::size_t>(::fcntl(fds_[1], F_GETPIPE_SZ)); }
  // Reads from now on, again after a pause.
  void start_reading() {
    reading_ = true;
    if (!reader_.joinable()) reader_ = std::thread([this] { read_to_end(); });
  }
  // Reads nothing more once the read under way, if any, is done.
  void pause_reading() { reading_ = false; }
  // Everything written, once the write end has closed.
  const std::string& all_read() {
    close_write_end();
    start_reading();
    reader_.join();
    return read_;
  }

 private:
  void close_write_end() {
    if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
  }
  void read_to_end() {
    char buf[4096];
    for (;;) {
      if (!reading_) {
        std::this_thread::sleep_for(milliseconds(1));
        continue;
      }
      pollfd readable{fds_[0], POLLIN, 0};
      if (::poll(&readable, 1, 10) != 1) continue;
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) return;
      read_.append(buf, static_cast<std::size_t>(n));
    }
  }
  int fds_[2] = {-1, -1};
  std::atomic<bool> reading_{false};
  std::thread reader_;
  std::string read_;  // by the reader until it has ended
};

std::string count_notice(std::uint64_t dropped) { return fmt::format("[{} dropped]\n", dropped); }

// Lines numbered from 0 up, each of them zero-padded, told by their numbers, a run of them by its
// first and last ("0-163"); other lines as they are.
std::vector<std::string> numbered_runs(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::optional<std::uint64_t> first;
  std::uint64_t last = 0;
  const auto end_run = [&] {
    if (first)
      out.push_back(*first == last ? std::to_string(last) : fmt::format("{}-{}", *first, last));
    first.reset();
  };
  for (const std::string& line : lines) {
    if (line.empty() || line.find_first_not_of("0123456789") != line.npos) {
      end_run();
      out.push_back(line);
      continue;
    }
    const std::uint64_t n = std::stoull(line);
    if (!first || n != last + 1) {
      end_run();
      first = n;
    }
    last = n;
  }
  end_run();
  return out;
}

// Stalls of the descriptor: pushes never wait, and those that find no room are dropped and counted
// (a short line may still find room after a longer one was dropped); the lines queued go out whole
// and in order; each stall is told by one notice with all the lines it dropped, once the
// descriptor takes output again and the queue has caught up; a line after that comes alone.
TEST(ConsoleOutput, EachStallOfTheDescriptorIsToldOnceWithAllTheLinesItDropped) {
  SmallPipe pipe;
  std::vector<std::string> expected;
  {
    // The queue holds more than the pipe, however soon its writer starts.
    const std::size_t bound = 4 * pipe.size();
    auto out = trace::ConsoleOutput::start(pipe.write_end(), bound, count_notice);
    std::uint64_t refused_in_all = 0;
    for (int stall = 1; stall <= 2; ++stall) {
      SCOPED_TRACE(stall);
      std::uint64_t refused = 0;
      std::size_t n = 0;
      const auto push = [&](std::size_t width) {
        const std::string line = fmt::format("{:0>{}}\n", n++, width - 1);
        if (!out->push(line)) return static_cast<void>(++refused);
        expected.push_back(std::to_string(n - 1));
      };
      // Nothing reads: lines of 100 bytes until the queue is full, then one of a few bytes, which
      // finds the room they leave, then as many lines of 100 bytes again, all dropped.
      while (refused == 0 && n < 2 * (pipe.size() + bound) / 100) push(100);
      ASSERT_EQ(refused, 1u);
      const std::size_t queued = expected.size();
      push(4);
      EXPECT_EQ(expected.size(), queued + 1) << "no room for a short line";
      for (int i = 0; i < 10; ++i) push(100);
      EXPECT_EQ(refused, 11u);
      refused_in_all += refused;
      EXPECT_EQ(out->dropped(), refused_in_all);
      // Nothing reads: what is queued cannot all go out.
      EXPECT_FALSE(out->drain(milliseconds(20)));
      pipe.start_reading();
      EXPECT_TRUE(out->drain(seconds(30)));
      expected.push_back(fmt::format("[{} dropped]", refused));
      pipe.pause_reading();
    }
    // Taking output again, the next line goes out with no notice before it.
    pipe.start_reading();
    EXPECT_TRUE(out->push("after\n"));
    expected.push_back("after");
    EXPECT_TRUE(out->drain(seconds(30)));
  }
  std::vector<std::string> written;
  std::istringstream in(pipe.all_read());
  for (std::string line; std::getline(in, line);) written.push_back(line);
  EXPECT_EQ(numbered_runs(written), numbered_runs(expected));
}

// The console on a ConsoleOutput writes the lines it writes on a stream, and its notice of dropped
// lines has their format.
TEST(ConsoleOutput, TheConsoleQueuesItsLinesAndTellsOfDroppedOnesInItsFormat) {
  SmallPipe pipe;
  pipe.start_reading();
  trace::ConsoleOptions options;
  options.colour = false;
  options.clock = [] { return FIXED_TIME; };
  {
    auto out = trace::ConsoleOutput::start(
        pipe.write_end(), trace::ConsoleOutput::DEFAULT_BOUND,
        [options](std::uint64_t n) { return trace::console_drop_notice(n, options); });
    ScopedSubscriber subscriber(
        trace::Subscriber().with(std::make_unique<trace::ConsoleLayer>(out, options), nullptr));
    TRACE_WARN("Lost some sub messages", ("unique_id", uint64_t{5}), ("lost", uint64_t{4}));
    EXPECT_TRUE(out->drain(std::chrono::seconds(30)));
  }
  EXPECT_EQ(pipe.all_read(),
            "2024-05-06T07:08:09.000042Z  WARN tarnwick::console_test: Lost some sub messages "
            "unique_id=5 lost=4\n");
  EXPECT_EQ(trace::console_drop_notice(12, options),
            "2024-05-06T07:08:09.000042Z  WARN tarnwick::console: Console lines dropped: standard "
            "output did not take them dropped=12\n");
  options.colour = true;
  EXPECT_EQ(trace::console_drop_notice(1, options),
            "\x1b[2m2024-05-06T07:08:09.000042Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mtarnwick::console\x1b[0m\x1b[2m:\x1b[0m Console lines dropped: standard output "
            "did not take them \x1b[3mdropped\x1b[0m\x1b[2m=\x1b[0m1\n");
}

}  // namespace
}  // namespace console_test
