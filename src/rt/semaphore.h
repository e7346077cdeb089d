#pragma once
// rt::Semaphore: a fixed number of permits for tasks. Waiters are served first come, first
// served: a permit given back goes straight to the oldest waiter.
//
//   rt::Semaphore in_flight(64);
//   rt::Semaphore::Permit permit = co_await in_flight.acquire();   // waits while none is free
//   rt::spawn(handle(std::move(permit), request));                 // given back when it goes
//
// An acquire() that is cancelled while it waits leaves the queue; one that was handed a permit just
// as it was cancelled gives it on at once, so a cancelled waiter never keeps one. The semaphore
// must outlive its permits.

#include <cstddef>
#include <mutex>
#include <optional>

#include "rt/awaitable.h"
#include "rt/detail/handles.h"
#include "rt/detail/wait_list.h"

namespace rt {

class Semaphore {
  static void release(Semaphore& semaphore) noexcept;

 public:
  // Owns one permit until destroyed, moved from or unlocked (Permit::unlock gives it back early).
  using Permit = detail::LockGuard<Semaphore, &Semaphore::release>;

  explicit Semaphore(std::size_t permits) noexcept : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  awaitable<Permit> acquire();
  // A permit if one is free and nobody waits for one, else nothing.
  std::optional<Permit> try_acquire();
  // Permits free right now.
  std::size_t available() const;

 private:
  bool take_locked() noexcept;

  mutable std::mutex mutex_;
  std::size_t available_;
  detail::WaitList waiters_;
};

}  // namespace rt
