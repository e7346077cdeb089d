#pragma once
// rt::BlockingPool: threads for blocking calls, started as work needs them.
//
//   rt::BlockingPool pool(16);
//   pool.post([] { read_the_bus(); });      // runs on one of at most 16 threads
//
// - Growth: posting starts a thread when the work would otherwise wait, that is when there is more
//   work queued than idle threads to take it, unless `max_threads` already run. Past the bound the
//   work waits in the queue until a thread is free. An idle process therefore holds only the
//   threads that its recent work needed.
// - Retirement: a thread that has found no work for `keep_alive` ends. Work is taken before a
//   thread gives up, so none is left queued behind a retiring thread.
// - Order: work is taken in the order it was posted; with several threads, pieces taken one after
//   the other may run at the same time and end in any order.
// - Nothing is lost: all work posted before the pool is destroyed runs, also work posted by work
//   that runs while the pool is being destroyed. The destructor waits for all of it and joins every
//   thread. Posting from outside the pool once its destructor has begun is a programming error.
// - Failure: when no thread can be started and none runs, post throws std::system_error and the
//   work is not kept; when one runs, the work waits for it. Work must not throw: an exception
//   escaping it ends the process (std::terminate), as from any thread.
// - Thread-safe: post from any thread, the pool's own included.
//
// Lock order: `mutex_` is the only lock; no work runs and no thread is joined while it is held.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace rt {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs what is queued, then joins every thread.
  ~BlockingPool();

  void post(std::move_only_function<void()> work);

  std::size_t max_threads() const noexcept { return max_threads_; }
  // Threads started and not yet retired.
  std::size_t thread_count() const;

 private:
  using Threads = std::list<std::thread>;

  void run(Threads::iterator self);
  // Takes this thread out of `threads_` and leaves it to be joined by the next one that retires,
  // or by the destructor; joins the one that retired before it.
  void retire(std::unique_lock<std::mutex>& lock, Threads::iterator self);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  Threads threads_;        // started and not retired, busy or idle
  std::thread retired_;    // the last thread that retired, until someone joins it
  std::size_t idle_ = 0;   // threads waiting for work
  bool stopping_ = false;  // the destructor has begun: threads drain the queue and end
};

}  // namespace rt
