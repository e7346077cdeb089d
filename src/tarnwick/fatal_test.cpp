// The ends of the process, each run in a process of its own (a death test): a process ends once.
#include "tarnwick/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::AllOf;
using testing::HasSubstr;

// The fatal stop: one whole line on standard error, whoever raises it and however often.
void stop_from_eight_threads_at_once() {
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&start, i] {
      start.arrive_and_wait();
      fatal_stop("step " + std::to_string(i), std::string(300, 'c'));
    });
  }
  for (auto& t : threads) t.join();
}

void stop_again_before_the_exit() {
  set_before_exit([](std::chrono::steady_clock::time_point) {
    fatal_stop("storing the last records", "again");
  });
  fatal_stop("first", "cause");
}

TEST(FatalStopDeathTest, PrintsOneWholeLineOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_from_eight_threads_at_once(), ::testing::ExitedWithCode(EXIT_FATAL_STOP),
              "^Fatal error: step [0-7]: c{300}\n$");
  EXPECT_EXIT(stop_again_before_the_exit(), ::testing::ExitedWithCode(EXIT_FATAL_STOP),
              "^Fatal error: first: cause\n$");
}

enum class Way { Exit, Signal, Fatal };

const char* name(Way way) {
  return way == Way::Exit ? "exit" : way == Way::Signal ? "signal's end" : "fatal stop";
}

constexpr int EXIT_STATUS = 7;

[[noreturn]] void end_by(Way way, const char* who) {
  switch (way) {
    case Way::Exit:
      exit_process(EXIT_STATUS);
    case Way::Signal:
      end_by_signal(SIGTERM, std::chrono::steady_clock::now() + 5s);
    case Way::Fatal:
      fatal_stop(who, "cause");
  }
  std::abort();
}

std::atomic<bool> STORE_BEGUN{false};
std::atomic<bool> SECOND_BEGUN{false};

// What is queued, stored slowly: long enough after a second end has begun on another thread for
// that end to have cut the store short, if it could.
void store_slowly(std::chrono::steady_clock::time_point) {
  STORE_BEGUN = true;
  while (!SECOND_BEGUN) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);
  std::fputs("stored\n", stderr);
}

// `first` on this thread; `second` on another while the first's hook stores.
void second_end_while_the_first_stores(Way first, Way second) {
  set_before_exit(store_slowly);
  std::thread([second] {
    while (!STORE_BEGUN) std::this_thread::sleep_for(1ms);
    SECOND_BEGUN = true;
    end_by(second, "second");
  }).detach();
  end_by(first, "first");
}

// The same thread's hook ends the process again: it must not wait for itself.
void end_again_in_the_hook(Way first) {
  set_before_exit(
      [](std::chrono::steady_clock::time_point) { fatal_stop("in the hook", "cause"); });
  end_by(first, "first");
}

std::function<bool(int)> by(Way way) {
  switch (way) {
    case Way::Exit:
      return testing::ExitedWithCode(EXIT_STATUS);
    case Way::Signal:
      return testing::KilledBySignal(SIGTERM);
    case Way::Fatal:
      return testing::ExitedWithCode(EXIT_FATAL_STOP);
  }
  return {};
}

// The first end that begins ends the process: an end that comes from another thread while the
// first stores what is queued neither cuts that store short nor changes how the process ends (a
// signal's end that came while a fatal stop stored ended the process with 143, the store
// skipped); a fatal stop still says what failed. An end raised in the hook by the ending thread
// itself ends the process at once, as a failure.
TEST(EndOfProcessDeathTest, TheFirstEndThatBeginsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    Way first, second;
  } cases[] = {
      {Way::Fatal, Way::Signal}, {Way::Fatal, Way::Exit},  {Way::Signal, Way::Fatal},
      {Way::Signal, Way::Exit},  {Way::Exit, Way::Signal}, {Way::Exit, Way::Fatal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.first)) + " then " + name(c.second));
    const std::string first_line = c.first == Way::Fatal ? "Fatal error: first: cause\n" : "";
    const std::string second_line = c.second == Way::Fatal ? "Fatal error: second: cause\n" : "";
    EXPECT_EXIT(second_end_while_the_first_stores(c.first, c.second), by(c.first),
                AllOf(HasSubstr(first_line + "stored\n"), HasSubstr(second_line)));
  }
  for (const Way first : {Way::Exit, Way::Signal}) {
    SCOPED_TRACE(name(first));
    EXPECT_EXIT(end_again_in_the_hook(first), by(Way::Fatal),
                "^Fatal error: in the hook: cause\n$");
  }
}

}  // namespace
}  // namespace tarnwick
