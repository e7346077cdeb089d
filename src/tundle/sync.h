#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "brindle/sync/annotated.h"

// Small synchronisation helpers of the database: a value behind a lock, a counting semaphore and
// the stop signal of the background threads.
namespace tundle::sync {

// A value reachable only through a guard of its lock (exclusive, or shared for reads).
template <class T>
using Locked = brindle::sync::Locked<T>;
template <class T>
using RwLock = brindle::sync::RwLocked<T>;

// A counting semaphore without an upper bound on its permits.
class Semaphore {
 public:
  void release(std::uint64_t n = 1) {
    {
      brindle::sync::MutexLock lock(mutex_);
      permits_ += n;
    }
    if (n == 1) {
      cv_.notify_one();
    } else {
      cv_.notify_all();
    }
  }
  void acquire() {
    brindle::sync::MutexLock lock(mutex_);
    cv_.wait(lock, [&]() BRINDLE_REQUIRES(mutex_) { return permits_ > 0; });
    --permits_;
  }
  // Waits at most `d` for a permit; false when none came.
  bool acquire_for(std::chrono::nanoseconds d) {
    brindle::sync::MutexLock lock(mutex_);
    if (!cv_.wait_for(lock, d, [&]() BRINDLE_REQUIRES(mutex_) { return permits_ > 0; })) {
      return false;
    }
    --permits_;
    return true;
  }
  bool try_acquire() {
    brindle::sync::MutexLock lock(mutex_);
    if (permits_ == 0) return false;
    --permits_;
    return true;
  }
  std::uint64_t available() const {
    brindle::sync::MutexLock lock(mutex_);
    return permits_;
  }

 private:
  mutable brindle::sync::Mutex mutex_;
  brindle::sync::CondVar cv_;
  std::uint64_t permits_ BRINDLE_GUARDED_BY(mutex_) = 0;
};

// Set once when the keyspace goes; background threads end when they see it. Their pauses wake
// up early when it is set.
class StopSignal {
 public:
  void set() {
    {
      // Set under the lock, so that a sleeper cannot miss it between its check and its wait.
      brindle::sync::MutexLock lock(mutex_);
      stopped_.store(true);
    }
    cv_.notify_all();
  }
  bool is_set() const { return stopped_.load(); }
  // Sleeps for `d` or until the signal is set; true when it is set.
  bool sleep_for(std::chrono::nanoseconds d) {
    brindle::sync::MutexLock lock(mutex_);
    return cv_.wait_for(lock, d, [&] { return stopped_.load(); });
  }

 private:
  brindle::sync::Mutex mutex_;
  brindle::sync::CondVar cv_;
  std::atomic<bool> stopped_{false};
};

// Lowers an atomic counter by `n`, never below 0.
inline void saturating_sub(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t current = counter.load();
  while (!counter.compare_exchange_weak(current, current > n ? current - n : 0)) {
  }
}

}  // namespace tundle::sync
