#pragma once
// The process-wide stop signal and the starter of the service's long-running tasks.
//
// GLOBO_STOP is closed exactly once: by start-up when the terminal UI ends, or by a Stopper that is
// destroyed while an exception unwinds through it (a "panic"), which halts the whole service. It is
// never reopened. Every long-running task of the service is started through
// tarnwick::stopper::spawn, which races the task's work against the signal:
//
//   rt::JoinHandle<stopper::Outcome<void>> h = stopper::spawn(serve(devices, settings));
//   stopper::Outcome<void> r = co_await h.join();   // the work's result, or Stopped; rethrows a
//   panic
//
// Once the signal closes, the work is cancelled where it stands (at its current co_await) and
// unwinds, so its destructors release locks and close queues.

#include <boost/asio/any_io_executor.hpp>
#include <exception>
#include <expected>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/awaitable.h"
#include "rt/race.h"
#include "rt/task.h"
#include "rt/wait_queue.h"

namespace tarnwick::stopper {

// Usable from program load: constant-initialised, no start-up step.
inline constinit rt::WaitQueue GLOBO_STOP;

// The task was ended by the stop signal.
struct Stopped {
  friend constexpr bool operator==(Stopped, Stopped) = default;
};

template <class T>
using Outcome = std::expected<T, Stopped>;

// A guard over GLOBO_STOP. Cheap to make; any number may exist. Destroyed while an exception is
// unwinding through its scope, it logs ERROR "Panic detected, halting system" and closes the
// signal; destroyed otherwise, it does nothing. (A guard must be destroyed on the thread, or in the
// coroutine, that made it, as scopes are.)
class Stopper {
 public:
  Stopper() noexcept : unwinding_at_birth_(std::uncaught_exceptions()) {}
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;
  ~Stopper();

  // Completes once the signal is closed, at once if it already is; cancellable.
  rt::awaitable<void> wait_stopped() const { return GLOBO_STOP.wait(); }
  // Closes the signal and wakes every waiter; closing a closed signal does nothing.
  void stop() const { GLOBO_STOP.close(); }
  // One atomic load: no lock, no allocation, no wait.
  bool is_stopped() const noexcept { return GLOBO_STOP.is_closed(); }

 private:
  int unwinding_at_birth_;
};

namespace detail {

template <class T>
rt::awaitable<Outcome<T>> run_until_stopped(rt::awaitable<T> work) {
  // Made inside the task, so that the panic it reports is this task's.
  Stopper stopper;
  // The wait comes first, so a task started after the close ends without its work ever running.
  auto r = co_await rt::race(stopper.wait_stopped(), std::move(work));
  if (r.index() == 0) co_return std::unexpected(Stopped{});
  if constexpr (std::is_void_v<T>) {
    co_return Outcome<T>{};
  } else {
    co_return Outcome<T>{std::move(std::get<1>(r))};
  }
}

}  // namespace detail

// Starts `work` as a task on `ex` (the runtime's workers by default, or e.g. an executor that runs
// every step of the task inside a span) and returns at once. The task yields the work's result, or
// Stopped when the signal closed first; a work already doomed at start (signal closed) never runs.
// An exception escaping the work halts the service (see Stopper) and is rethrown by join().
template <class T>
rt::JoinHandle<Outcome<T>> spawn(const boost::asio::any_io_executor& ex, rt::awaitable<T> work) {
  return rt::spawn(ex, detail::run_until_stopped(std::move(work)));
}

template <class T>
rt::JoinHandle<Outcome<T>> spawn(rt::awaitable<T> work) {
  return spawn(rt::executor(), std::move(work));
}

}  // namespace tarnwick::stopper
