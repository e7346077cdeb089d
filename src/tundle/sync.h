#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

// Small synchronisation helpers of the database: a value behind a lock, a counting semaphore and
// the stop signal of the background threads.
namespace tundle::sync {

// A value reachable only through a guard of its lock.
template <class T, class Mutex = std::mutex>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  template <class Lock, class V>
  class Guard {
   public:
    Guard(Mutex& m, V& v) : lock_(m), value_(&v) {}
    V* operator->() const { return value_; }
    V& operator*() const { return *value_; }
    void unlock() { lock_.unlock(); }

   private:
    Lock lock_;
    V* value_;
  };

  Guard<std::unique_lock<Mutex>, T> lock() { return {mutex_, value_}; }
  Guard<std::unique_lock<Mutex>, T> write() { return {mutex_, value_}; }
  Guard<std::shared_lock<Mutex>, const T> read() requires std::is_same_v<Mutex, std::shared_mutex> {
    return {mutex_, value_};
  }

 private:
  Mutex mutex_;
  T value_;
};

template <class T>
using RwLock = Locked<T, std::shared_mutex>;

// A counting semaphore without an upper bound on its permits.
class Semaphore {
 public:
  void release(std::uint64_t n = 1) {
    {
      std::lock_guard lock(mutex_);
      permits_ += n;
    }
    if (n == 1) {
      cv_.notify_one();
    } else {
      cv_.notify_all();
    }
  }
  void acquire() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
  }
  bool try_acquire() {
    std::lock_guard lock(mutex_);
    if (permits_ == 0) return false;
    --permits_;
    return true;
  }
  std::uint64_t available() const {
    std::lock_guard lock(mutex_);
    return permits_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t permits_ = 0;
};

// Set once when the keyspace goes; background threads end when they see it. Their pauses wake
// up early when it is set.
class StopSignal {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      stopped_.store(true);
    }
    cv_.notify_all();
  }
  bool is_set() const { return stopped_.load(); }
  // Sleeps for `d` or until the signal is set; true when it is set.
  bool sleep_for(std::chrono::nanoseconds d) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, d, [&] { return stopped_.load(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
};

// Lowers an atomic counter by `n`, never below 0.
inline void saturating_sub(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t current = counter.load();
  while (!counter.compare_exchange_weak(current, current > n ? current - n : 0)) {
  }
}

}  // namespace tundle::sync
