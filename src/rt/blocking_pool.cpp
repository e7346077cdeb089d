#include "rt/blocking_pool.h"

#include <pthread.h>

#include <utility>

namespace rt {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Once stopping, no thread retires and none is started, so `threads_` and `retired_` stay as
  // they are while they are joined (without the lock: the threads need it to drain the queue).
  for (std::thread& thread : threads_) thread.join();
  if (retired_.joinable()) retired_.join();
}

void BlockingPool::post(std::move_only_function<void()> work) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(work));
  if (queue_.size() <= idle_ || threads_.size() >= max_threads_ || stopping_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  const Threads::iterator self = threads_.emplace(threads_.end());
  try {
    // The new thread waits for the lock before it reads its own handle.
    *self = std::thread([this, self] { run(self); });
  } catch (...) {
    threads_.erase(self);
    if (!threads_.empty()) return;  // one of them takes the work when it is free
    queue_.pop_back();
    throw;
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::run(Threads::iterator self) {
  pthread_setname_np(pthread_self(), "rt-blocking");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      {
        std::move_only_function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        // Destroyed here, without the lock: what it captured may post or take locks of its own.
      }
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken) return retire(lock, self);
  }
}

void BlockingPool::retire(std::unique_lock<std::mutex>& lock, Threads::iterator self) {
  std::thread previous = std::exchange(retired_, std::move(*self));
  threads_.erase(self);
  lock.unlock();
  // It has left its loop already: this waits only for the end of its thread.
  if (previous.joinable()) previous.join();
}

}  // namespace rt
