#include "rt/byte_budget.h"

#include <algorithm>
#include <boost/system/system_error.hpp>

#include "rt/detail/wait.h"

namespace rt {

ByteBudget::Hold& ByteBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    give_back(bytes_);
    budget_ = std::exchange(o.budget_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void ByteBudget::Hold::give_back(std::size_t n) noexcept {
  n = std::min(n, bytes_);
  if (n == 0) return;
  bytes_ -= n;
  budget_->give_back(n);
}

void ByteBudget::Hold::resize(std::size_t n) noexcept {
  if (n < bytes_) {
    give_back(bytes_ - n);
  } else if (n > bytes_ && budget_) {
    budget_->add(n - bytes_);
    bytes_ = n;
  }
}

bool ByteBudget::fits_locked(std::size_t n) const noexcept {
  return held_ == 0 || (held_ <= whole_ && n <= whole_ - held_);
}

bool ByteBudget::grant_locked(std::size_t n) noexcept {
  if (!waiters_.empty() || !fits_locked(n)) return false;
  held_ += n;
  return true;
}

bool ByteBudget::try_grant(std::size_t n) noexcept {
  std::lock_guard lock(mutex_);
  return grant_locked(n);
}

awaitable<ByteBudget::Hold> ByteBudget::reserve(std::size_t n) {
  if (try_grant(n)) co_return Hold(this, n);
  try {
    // Either `grant_locked` takes the bytes, or a give_back grants them while waking this waiter.
    co_await detail::wait(
        mutex_, waiters_, [this, n] { return grant_locked(n); }, [this, n] { give_back(n); }, n);
  } catch (const boost::system::system_error&) {
    // Withdrawn from the front, it may have held back waiters whose bytes fit: serve them.
    give_back(0);
    throw;
  }
  co_return Hold(this, n);
}

ByteBudget::Hold ByteBudget::take(std::size_t n) noexcept {
  add(n);
  return Hold(this, n);
}

std::size_t ByteBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void ByteBudget::add(std::size_t n) noexcept {
  std::lock_guard lock(mutex_);
  held_ += n;
}

void ByteBudget::give_back(std::size_t n) noexcept {
  detail::WakeSet woken;
  std::lock_guard lock(mutex_);
  held_ -= n;
  while (!waiters_.empty() && fits_locked(waiters_.front_tag())) {
    held_ += waiters_.front_tag();  // granted while woken: the waiter owns these bytes now
    waiters_.wake_front(woken);
  }
}

}  // namespace rt
