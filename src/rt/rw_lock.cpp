#include "rt/rw_lock.h"

#include "rt/detail/wait.h"

namespace rt {

bool RwLock::acquire_locked(bool write) noexcept {
  // Anyone already waiting goes first.
  if (writer_ || !waiters_.empty()) return false;
  if (write) {
    if (readers_ != 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

bool RwLock::try_acquire(bool write) noexcept {
  std::lock_guard lock(mutex_);
  return acquire_locked(write);
}

awaitable<RwLock::ReadGuard> RwLock::read() {
  if (try_acquire(false)) co_return ReadGuard(this);
  co_await detail::wait(
      mutex_, waiters_, [this] { return acquire_locked(false); }, [this] { release(false); }, 0);
  co_return ReadGuard(this);
}

awaitable<RwLock::WriteGuard> RwLock::write() {
  if (try_acquire(true)) co_return WriteGuard(this);
  co_await detail::wait(
      mutex_, waiters_, [this] { return acquire_locked(true); }, [this] { release(true); }, 1);
  co_return WriteGuard(this);
}

void RwLock::release(bool write) noexcept {
  detail::WakeSet woken;
  std::lock_guard lock(mutex_);
  if (write) {
    writer_ = false;
  } else if (--readers_ != 0) {
    return;
  }
  // The lock is free: hand it to the oldest waiter, and with a reader to every reader behind it
  // up to the next writer.
  if (waiters_.empty()) return;
  if (waiters_.front_tag() == 1) {
    writer_ = true;
    waiters_.wake_front(woken);
    return;
  }
  while (!waiters_.empty() && waiters_.front_tag() == 0) {
    ++readers_;
    waiters_.wake_front(woken);
  }
}

}  // namespace rt
