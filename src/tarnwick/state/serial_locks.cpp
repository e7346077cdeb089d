#include "tarnwick/state/serial_locks.h"

namespace tarnwick::state {

rt::awaitable<SerialLocks::Guard> SerialLocks::lock(std::uint64_t serial) {
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mutex_);
    entry = &entries_[serial];
    ++entry->users;
  }
  // Counted before the wait: a cancelled wait gives its count back as `use` goes.
  Use use(*this, serial, *entry);
  rt::Mutex::Guard held = co_await entry->mutex.lock();
  co_return Guard(std::move(use), std::move(held));
}

void SerialLocks::leave(std::uint64_t serial, Entry& entry) noexcept {
  std::lock_guard lock(mutex_);
  // Nobody holds the mutex or waits for it any more: no one names the entry.
  if (--entry.users == 0) entries_.erase(serial);
}

}  // namespace tarnwick::state
