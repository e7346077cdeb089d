#include "tarnwick/fatal.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tarnwick {

namespace {

std::atomic<void (*)()> BEFORE_EXIT{nullptr};
std::atomic<void (*)()> BEFORE_FATAL_MESSAGE{nullptr};

// Runs the hook once: a fatal stop raised inside it (or by a second thread meanwhile) ends the
// process without running it again.
void run_before_exit() {
  if (void (*hook)() = BEFORE_EXIT.exchange(nullptr)) hook();
}

}  // namespace

void set_before_exit(void (*before_exit)()) { BEFORE_EXIT.store(before_exit); }

void set_before_fatal_message(void (*before_message)()) {
  BEFORE_FATAL_MESSAGE.store(before_message);
}

void end_by_signal(int signal) {
  run_before_exit();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::signal(signal, SIG_DFL);
  ::raise(signal);
  // Only when the signal's default action does not end a process.
  std::_Exit(EXIT_FATAL_STOP);
}

void exit_process(int status) {
  run_before_exit();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

void fatal_stop(std::string_view step, std::string_view cause) {
  if (void (*hook)() = BEFORE_FATAL_MESSAGE.exchange(nullptr)) hook();
  std::cerr << "Fatal error: " << step << ": " << cause << '\n';
  exit_process(EXIT_FATAL_STOP);
}

}  // namespace tarnwick
