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
//
// The orderly stop closes the signal and waits, within a bound, for every such task to have
// unwound (the servers' last words to their clients are said in destructors):
//
//   if (!stopper::stop_and_wait(std::chrono::seconds(1))) { ...some task still runs... }

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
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

// Closes the signal, then waits until every task started through spawn or a Group has ended (its
// work unwound or never run), or `limit` has passed: true when they all ended in time. A task
// counts from its spawn. Blocks the calling thread: never call it on a runtime worker, whose
// tasks it may be waiting for.
bool stop_and_wait(std::chrono::milliseconds limit);

namespace detail {

// Counts one task from its spawn until it is destroyed, run or not; moves with the task.
class Running {
 public:
  Running();
  Running(Running&& o) noexcept : counted_(std::exchange(o.counted_, false)) {}
  Running& operator=(Running&&) = delete;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();

 private:
  bool counted_ = true;
};

// `running` first: parameters go in reverse order, so the work (run or not) goes before the count.
template <class T>
rt::awaitable<Outcome<T>> run_until_stopped(Running running, rt::awaitable<T> work) {
  (void)running;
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
  return rt::spawn(ex, detail::run_until_stopped(detail::Running(), std::move(work)));
}

template <class T>
rt::JoinHandle<Outcome<T>> spawn(rt::awaitable<T> work) {
  return spawn(rt::executor(), std::move(work));
}

// Tasks of one owner (a connection's requests and streams) that the stop signal ends together: one
// wait on the signal for the whole group instead of a race against it per task.
//
//   auto group = stopper::Group::make(strand);
//   group->spawn(handle(request));   // on the strand; runs at once up to its first wait
//   stopper::Group::Task t = group->spawn(forward(stream));
//   t.cancel();                      // ends that one task alone
//
// - Ordering: every task of a group runs on the group's strand, and spawn must be called there
//   too. spawn runs the task on the caller's stack up to its first suspension (no queueing, no
//   wake-up of another thread), then the task goes on by itself; spawn never waits for it.
// - Cancellation: once the signal closes, every running task of the group gets Asio terminal
//   cancellation where it stands and unwinds, as stopper::spawn's work does; a task spawned after
//   the close never runs. The operation_aborted that a task so cancelled ends with is its stop, not
//   a panic; any other exception escaping a task is a panic (logged, signal closed; see Stopper).
// - One task may be ended alone: spawn's Task handle gives it the same terminal cancellation, and
//   the operation_aborted it then ends with is no panic either. Once the task has ended, its handle
//   does nothing (also when a later task has taken its place in the group).
// - Lifetime: a group lives while its handle or any of its tasks does, and waits on the signal
//   (one waiter, started with the first task) only that long. Tasks have no join handle.
// - Misuse: spawn, or a Task's cancel, off the group's strand races the group's bookkeeping.
class Group : public std::enable_shared_from_this<Group> {
 public:
  struct Core;
  struct Slot;

  // One task of the group, for whoever may end it before it ends by itself.
  class Task {
   public:
    Task() = default;
    // Terminal cancellation of the task where it stands; nothing once it has ended (or for a
    // Task that names none). On the group's strand.
    void cancel() const;

   private:
    friend class Group;
    Task(std::shared_ptr<Core> core, Slot* slot, std::uint64_t id)
        : core_(std::move(core)), slot_(slot), id_(id) {}
    std::shared_ptr<Core> core_;
    Slot* slot_ = nullptr;  // the task's signal; reused by a later task, which has another id
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<Group> make(boost::asio::any_io_executor strand);
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group();

  // The task's handle; one that names none when the task never runs (the signal has closed).
  Task spawn(rt::awaitable<void> task);

 private:
  explicit Group(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  std::shared_ptr<Core> core_;
};

}  // namespace tarnwick::stopper
