#include "rt/semaphore.h"

#include "rt/detail/wait.h"

namespace rt {

bool Semaphore::take_locked() noexcept {
  if (available_ == 0) return false;
  --available_;
  return true;
}

awaitable<Semaphore::Permit> Semaphore::acquire() {
  if (std::optional<Permit> permit = try_acquire()) co_return std::move(*permit);
  // Either `take_locked` takes a permit, or a release hands one over while waking this waiter.
  co_await detail::wait(
      mutex_, waiters_, [this] { return take_locked(); }, [this] { release(*this); });
  co_return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (!take_locked()) return std::nullopt;
  return Permit(this);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::release(Semaphore& s) noexcept {
  detail::WakeSet woken;
  std::lock_guard lock(s.mutex_);
  if (s.waiters_.empty()) {
    ++s.available_;
  } else {
    s.waiters_.wake_front(woken);  // the permit goes to the oldest waiter
  }
}

}  // namespace rt
