#include "rt/mutex.h"

#include "rt/detail/wait.h"

namespace rt {

bool Mutex::acquire_locked() noexcept {
  if (locked_) return false;
  locked_ = true;
  return true;
}

awaitable<Mutex::Guard> Mutex::lock() {
  if (std::optional<Guard> guard = try_lock()) co_return std::move(*guard);
  // Either `acquire_locked` takes the lock, or a release hands it over while waking this waiter.
  co_await detail::wait(
      mutex_, waiters_, [this] { return acquire_locked(); }, [this] { release(*this); });
  co_return Guard(this);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (!acquire_locked()) return std::nullopt;
  return Guard(this);
}

void Mutex::release(Mutex& m) noexcept {
  detail::WakeSet woken;
  std::lock_guard lock(m.mutex_);
  if (m.waiters_.empty()) {
    m.locked_ = false;
  } else {
    m.waiters_.wake_front(woken);  // stays locked: the oldest waiter owns it now
  }
}

}  // namespace rt
