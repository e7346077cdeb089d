#pragma once
// rt::Mutex: an asynchronous mutex for tasks. Waiters are served first come, first served: an
// unlock hands the lock straight to the oldest waiter.
//
//   rt::Mutex::Guard guard = co_await mutex.lock();   // released when `guard` goes
//
// A lock() that is cancelled while it waits leaves the queue; one that was granted the lock just as
// it was cancelled hands the lock on at once, so a cancelled waiter never keeps it. Never hold a
// guard across a wait for something that needs the same mutex.

#include <mutex>
#include <optional>

#include "rt/awaitable.h"
#include "rt/detail/handles.h"
#include "rt/detail/wait_list.h"

namespace rt {

class Mutex {
  static void release(Mutex& mutex) noexcept;

 public:
  // Owns the lock until destroyed, moved from or unlocked (Guard::unlock releases it early).
  using Guard = detail::LockGuard<Mutex, &Mutex::release>;

  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  awaitable<Guard> lock();
  // The lock if it is free and nobody waits for it, else nothing.
  std::optional<Guard> try_lock();

 private:
  bool acquire_locked() noexcept;

  std::mutex mutex_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

}  // namespace rt
