#pragma once
// For tests that close the process-wide stop signal, which is never reopened.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace tarnwick::stopper::testing {

namespace detail {

// The child's side: runs `body` and ends the process, with status 1 when a check failed. A child
// prints no report of its own, so each failed check is written to standard error, which the parent
// shows when the test fails; otherwise a failure there would say no more than its exit status.
template <class F>
[[noreturn]] void run_then_exit(F& body) {
  bool failed = false;
  {
    ::testing::TestPartResultArray results;
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
    for (int i = 0; i < results.size(); ++i) {
      const ::testing::TestPartResult& r = results.GetTestPartResult(i);
      if (!r.failed()) continue;
      failed = true;
      std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?",
                   r.line_number(), r.message());
    }
  }
  failed = failed || ::testing::Test::HasFailure();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(failed ? 1 : 0);
}

}  // namespace detail

// Runs `body` in a process of its own (the test binary started again for this one test), so that
// the tests after it in the same binary still find the signal open. A failed check in `body` fails
// the test, and its message is shown with it.
template <class F>
void in_own_process(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(detail::run_then_exit(body), ::testing::ExitedWithCode(0), "");
}

}  // namespace tarnwick::stopper::testing
