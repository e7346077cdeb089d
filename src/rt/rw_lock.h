#pragma once
// rt::RwLock: an asynchronous read-write lock for tasks: any number of readers or one writer.
// Waiters are served in arrival order; a waiting writer holds back readers that come after it, so
// writers are not starved.
//
//   { auto r = co_await lock.read();  ... }      // shared
//   { auto w = co_await lock.write(); ... }      // exclusive
//
// As with rt::Mutex, a cancelled waiter leaves the queue, and a lock granted to a waiter that was
// cancelled in the same instant is released again at once.

#include <cstddef>
#include <mutex>

#include "rt/awaitable.h"
#include "rt/detail/handles.h"
#include "rt/detail/wait_list.h"

namespace rt {

class RwLock {
  static void release_read(RwLock& lock) noexcept { lock.release(false); }
  static void release_write(RwLock& lock) noexcept { lock.release(true); }

 public:
  using ReadGuard = detail::LockGuard<RwLock, &RwLock::release_read>;
  using WriteGuard = detail::LockGuard<RwLock, &RwLock::release_write>;

  constexpr RwLock() noexcept = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  awaitable<ReadGuard> read();
  awaitable<WriteGuard> write();

 private:
  bool try_acquire(bool write) noexcept;
  bool acquire_locked(bool write) noexcept;
  void release(bool write) noexcept;

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList waiters_;  // tag 1: writer, 0: reader
};

}  // namespace rt
