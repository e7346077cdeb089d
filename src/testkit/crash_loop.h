#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>

// The kill -9 loop of the crash tests.
namespace testkit {

// Writes one progress report (a u64) to the parent; ends the child when the pipe is gone.
inline void report_progress(int fd, std::uint64_t value) {
  if (::write(fd, &value, sizeof value) != sizeof value) _exit(5);
}

// Runs `child` in a forked process; `child` gets the pipe end for its progress reports and
// never returns. The child is killed with SIGKILL at a random moment after its first report
// (and, when `settle` is set, after five more, so that progress does not depend on how fast
// this machine syncs). `reported` rises to the highest report seen.
inline void run_until_killed(const std::function<void(int)>& child, std::mt19937_64& rng,
                             bool settle, std::uint64_t& reported) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    _exit(0);
  }
  ::close(fds[1]);
  std::uint64_t n = 0;
  ASSERT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
  for (int i = 0; settle && i < 5; ++i) {
    ASSERT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    reported = std::max(reported, n);
  }
  ::usleep(static_cast<useconds_t>(rng() % 40000));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
  while (::read(fds[0], &n, sizeof n) == sizeof n) reported = std::max(reported, n);
  ::close(fds[0]);
}

}  // namespace testkit
