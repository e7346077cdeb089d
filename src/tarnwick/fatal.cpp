#include "tarnwick/fatal.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "fsio/fd.h"

namespace tarnwick {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

std::atomic<void (*)(Deadline)> BEFORE_EXIT{nullptr};
std::atomic<void (*)()> BEFORE_FATAL_MESSAGE{nullptr};

// Runs the hook once: a fatal stop raised inside it (or by a second thread meanwhile) ends the
// process without running it again.
void run_before_exit(Deadline deadline) {
  if (void (*hook)(Deadline) = BEFORE_EXIT.exchange(nullptr)) hook(deadline);
}

// A standard error that takes nothing (a pipe nobody reads) keeps the last words from going out,
// not the process from ending.
constexpr int STDERR_WAIT_MS = 2000;

}  // namespace

void set_before_exit(void (*before_exit)(Deadline)) { BEFORE_EXIT.store(before_exit); }

void set_before_fatal_message(void (*before_message)()) {
  BEFORE_FATAL_MESSAGE.store(before_message);
}

void end_by_signal(int signal, Deadline deadline) {
  run_before_exit(deadline);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::signal(signal, SIG_DFL);
  ::raise(signal);
  // Held blocked since main began (hold_termination_signals): it is delivered once unblocked.
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // Only when the signal's default action does not end a process.
  std::_Exit(EXIT_FATAL_STOP);
}

void exit_process(int status) {
  run_before_exit(std::chrono::steady_clock::now() + EXIT_STORE_TIME);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// The first stop prints its line in one write and ends the process. A stop raised meanwhile by
// another thread waits for that end rather than write across it; one raised again by the
// stopping thread itself (in the hook it runs before the exit) ends the process at once.
void fatal_stop(std::string_view step, std::string_view cause) {
  static std::atomic<bool> stopping{false};
  thread_local bool this_thread_stops = false;
  if (stopping.exchange(true)) {
    if (this_thread_stops) std::_Exit(EXIT_FATAL_STOP);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  this_thread_stops = true;
  if (void (*hook)() = BEFORE_FATAL_MESSAGE.exchange(nullptr)) hook();
  std::string line = "Fatal error: ";
  line.append(step);
  line += ": ";
  line.append(cause);
  line += '\n';
  std::cerr.flush();
  pollfd room{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&room, 1, STDERR_WAIT_MS) == 1 && (room.revents & POLLOUT) != 0) {
    (void)fsio::write_all(STDERR_FILENO, line, "standard error");
  }
  exit_process(EXIT_FATAL_STOP);
}

}  // namespace tarnwick
