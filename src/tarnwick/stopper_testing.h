#pragma once
// For tests that close the process-wide stop signal, which is never reopened.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace tarnwick::stopper::testing {

// Runs `body` in a process of its own (the test binary started again for this one test), so that
// the tests after it in the same binary still find the signal open. A failed check in `body` fails
// the test; the child's report goes to standard output as usual.
template <class F>
void in_own_process(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace tarnwick::stopper::testing
