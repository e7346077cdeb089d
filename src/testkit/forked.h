#pragma once
// For benchmarks whose database keeps background threads (flusher, compaction, trace store) until
// the process ends: the measurement runs in a child process, and its folder is removed only once
// the child, and every thread of it, has ended.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>

namespace testkit {

// Runs `body` in a child process, then removes `folder` and returns the child's exit status (1
// when it could not run or ended by a signal, said on standard error). Call it before any thread
// starts: only the calling thread goes on in the child.
inline int run_forked_then_remove(const std::filesystem::path& folder,
                                  const std::function<int()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int status = body();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  int status = 0;
  const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (!waited) {
    std::perror("running the benchmark in a child process");
    return 1;
  }
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "the benchmark ended by signal %d\n", WTERMSIG(status));
    return 1;
  }
  return WEXITSTATUS(status);
}

}  // namespace testkit
