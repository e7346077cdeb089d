#include "tarnwick/start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "tarnwick/fatal.h"

namespace tarnwick {
namespace {

// A termination signal that comes during start-up, before the thread that takes it is there (and
// while it is ignored, as a parent may leave it), is kept: once the thread has started, it ends
// the process by that signal, after what is queued is stored (here: a line on standard error).
// Taken by its default action, it would end the process with nothing stored; lost to the ignoring
// disposition, it would end nothing.
TEST(TerminationSignal, ComingDuringStartUpIsKeptForTheOrderlyStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGTERM, SIG_IGN);
        hold_termination_signals();
        set_before_exit([](std::chrono::steady_clock::time_point) {
          std::fputs("stored before the end\n", stderr);
        });
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::fputs("still starting\n", stderr);
        end_on_termination_signal();
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      ::testing::KilledBySignal(SIGTERM), "still starting\nstored before the end");
}

// Until start-up hands them to the terminal UI, the termination signals end the process (the UI
// need not wait for the database to be ended); once one has begun that end, the hand-over is
// refused, so that no UI starts to take the terminal from under it. Handed over, a signal ends
// the UI, not the process.
TEST(TerminationSignal, EndsTheProcessUntilHandedToTheUi) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hold_termination_signals();
        set_before_exit([](std::chrono::steady_clock::time_point) {
          std::fputs(hand_termination_signals_to_ui() ? "handed\n" : "refused\n", stderr);
        });
        end_on_termination_signal();
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      ::testing::KilledBySignal(SIGTERM), "^refused\n$");
  EXPECT_EXIT(
      {
        hold_termination_signals();
        if (!hand_termination_signals_to_ui()) std::fputs("refused\n", stderr);
        end_on_termination_signal();
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        exit_process(3);
      },
      ::testing::ExitedWithCode(3), "^$");
}

}  // namespace
}  // namespace tarnwick
