#pragma once
// Tasks: spawn a coroutine on the runtime (or on an executor of your choice) and join it later.
//
//   rt::JoinHandle<int> h = rt::spawn(compute());
//   int v = co_await h.join();          // or rethrows what compute() threw (a "panic")
//
// Destroying a JoinHandle detaches the task: it keeps running and its result is discarded. Nothing
// in rt cancels a spawned task; tasks that must end early race their work against a stop signal.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "rt/awaitable.h"
#include "rt/detail/wait_list.h"
#include "rt/runtime.h"

namespace rt {

namespace detail {

// What a task leaves behind for its JoinHandle. Written by the task before `finish`, read by the
// joiner after it saw `finished` under the mutex.
class TaskStateBase {
 public:
  void finish() noexcept;
  bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  // Waits for the end of the task and claims its result; rethrows the task's exception.
  awaitable<void> wait_and_claim();

  std::exception_ptr error;

 private:
  std::mutex mutex_;
  WaitList joiners_;
  std::atomic<bool> finished_{false};
  bool claimed_ = false;
};

template <class T>
struct TaskState : TaskStateBase {
  std::optional<T> value;
};

template <>
struct TaskState<void> : TaskStateBase {};

// Suspends once, queued behind the spawner's current step (see launch).
awaitable<void> start_later();

template <class T>
awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, awaitable<T> task) {
  co_await start_later();
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->finish();
}

// Starts `task`, a run_task, on `ex`. It runs on the caller's stack only up to its start_later.
void launch(const boost::asio::any_io_executor& ex, awaitable<void> task);
void post_blocking(std::move_only_function<void()> work);
// Runs `task` on the runtime and blocks the calling (non-worker) thread until it has ended.
void run_blocking(awaitable<void> task);

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  // A moved-from handle is empty and must not be joined.
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  // Detaches the task.
  ~JoinHandle() = default;

  // Waits for the task and yields its result, or rethrows the exception it ended with. Call it once
  // per handle; a second call throws std::logic_error. A join that is cancelled (e.g. loses a race)
  // leaves the result in place for a later join.
  awaitable<T> join() {
    co_await state_->wait_and_claim();
    if constexpr (!std::is_void_v<T>) co_return std::move(*state_->value);
  }

  // True once the task has ended (with a result or an exception). One atomic load.
  bool is_finished() const noexcept { return state_->is_finished(); }

 private:
  template <class U>
  friend JoinHandle<U> spawn(const boost::asio::any_io_executor& ex, awaitable<U> task);
  template <class F>
  friend JoinHandle<std::remove_cvref_t<std::invoke_result_t<F&>>> spawn_blocking(F work);

  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on `ex` (any executor convertible to any_io_executor, e.g. one that wraps every
// resumption of the task). The task never starts on the caller's stack: called on a worker, spawn
// queues it behind the caller's current step (Asio defer), from where any idle worker may take it.
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::launch(ex, detail::run_task(state, std::move(task)));
  return JoinHandle<T>(std::move(state));
}

// Starts `task` on the runtime's workers.
template <class T>
JoinHandle<T> spawn(awaitable<T> task) {
  return spawn(executor(), std::move(task));
}

// Runs the blocking function `work` on the runtime's blocking pool, on a thread started for it when
// none is free; once the pool's bound of threads are all busy, it waits for one of them.
template <class F>
JoinHandle<std::remove_cvref_t<std::invoke_result_t<F&>>> spawn_blocking(F work) {
  using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
  auto state = std::make_shared<detail::TaskState<R>>();
  detail::post_blocking([state, work = std::move(work)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
      } else {
        state->value.emplace(work());
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->finish();
  });
  return JoinHandle<R>(std::move(state));
}

// Drives `task` to completion on the runtime from a thread that is not one of its workers (the
// main thread) and returns its result or rethrows its exception. Called on a worker it throws
// std::logic_error, since waiting there could stall the very tasks it waits for.
template <class T>
T block_on(awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::run_blocking(detail::run_task(state, std::move(task)));
  if (state->error) std::rethrow_exception(std::exchange(state->error, nullptr));
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace rt
