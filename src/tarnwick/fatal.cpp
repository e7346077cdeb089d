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

// The ends of the process, and the one that has begun, if any: the first stands.
enum class End : int { None, Exit, Signal, Fatal };
std::atomic<End> ENDING{End::None};
// The end that this thread began: another one here comes from inside the first's hook.
thread_local End t_began = End::None;

// Where an end that begins stands.
enum class Turn {
  First,  // it ends the process
  Again,  // this thread's own end runs: it is being ended from inside its hook
  Other,  // another thread's end runs
};

Turn begin_end(End end) {
  if (t_began != End::None) return Turn::Again;
  End none = End::None;
  if (!ENDING.compare_exchange_strong(none, end)) return Turn::Other;
  t_began = end;
  return Turn::First;
}

// Another thread ends the process, with its own status: this one leaves the end to it.
[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The first end's hook, run once.
void run_before_exit(Deadline deadline) {
  if (void (*hook)(Deadline) = BEFORE_EXIT.exchange(nullptr)) hook(deadline);
}

// An exit's or a signal's end begins: it waits for good when another thread's end runs, and
// stores what is queued when it is the first; from inside this thread's own hook it goes on to
// the end at once.
void begin_end_and_store(End end, Deadline deadline) {
  switch (begin_end(end)) {
    case Turn::Other:
      wait_for_the_end();
    case Turn::First:
      run_before_exit(deadline);
      break;
    case Turn::Again:
      break;
  }
}

void flush_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

// A standard error that takes nothing (a pipe nobody reads) keeps the last words from going out,
// not the process from ending.
constexpr int STDERR_WAIT_MS = 2000;

void write_fatal_line(std::string_view step, std::string_view cause) {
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
}

}  // namespace

void set_before_exit(void (*before_exit)(Deadline)) { BEFORE_EXIT.store(before_exit); }

void set_before_fatal_message(void (*before_message)()) {
  BEFORE_FATAL_MESSAGE.store(before_message);
}

void end_by_signal(int signal, Deadline deadline) {
  begin_end_and_store(End::Signal, deadline);
  flush_streams();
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
  begin_end_and_store(End::Exit, std::chrono::steady_clock::now() + EXIT_STORE_TIME);
  flush_streams();
  std::_Exit(status);
}

// The first stop prints its line in one write and ends the process. A stop raised meanwhile by
// another thread waits for that end rather than write across it; one raised again by the
// stopping thread itself (in the hook it runs before the exit) ends the process at once. A stop
// that comes while an exit or a signal's end runs still says what failed, and leaves the end,
// and its status, to that.
void fatal_stop(std::string_view step, std::string_view cause) {
  const Turn turn = begin_end(End::Fatal);
  if (turn == Turn::Again && t_began == End::Fatal) std::_Exit(EXIT_FATAL_STOP);
  if (turn == Turn::Other && ENDING.load() == End::Fatal) wait_for_the_end();
  if (turn == Turn::First) {
    if (void (*hook)() = BEFORE_FATAL_MESSAGE.exchange(nullptr)) hook();
  }
  write_fatal_line(step, cause);
  if (turn == Turn::Other) wait_for_the_end();
  // Again: this thread's exit or signal's end failed in its hook, and the failure is its status.
  if (turn == Turn::First) run_before_exit(std::chrono::steady_clock::now() + EXIT_STORE_TIME);
  flush_streams();
  std::_Exit(EXIT_FATAL_STOP);
}

}  // namespace tarnwick
