#include "tarnwick/start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "tarnwick/fatal.h"

namespace tarnwick {
namespace {

// A termination signal that comes at once, before any worker can have run the task that waits
// for it, still ends the process only after what is queued is stored (here: a line on standard
// error). Taken by its default action, it would end the process with nothing stored.
TEST(TerminationSignal, ComingBeforeTheWaitingTaskRunsStillStoresWhatIsQueued) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_before_exit([](std::chrono::steady_clock::time_point) {
          std::fputs("stored before the end\n", stderr);
        });
        end_on_termination_signal();
        ::raise(SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      ::testing::KilledBySignal(SIGTERM), "stored before the end");
}

}  // namespace
}  // namespace tarnwick
