/*
 * wait() parks on the list until the closed flag is set; close() sets it under the same mutex,
 * then wakes the list.
 */
#include "rt/wait_queue.h"

#include "rt/detail/wait.h"

namespace rt {

awaitable<void> WaitQueue::wait() {
  if (is_closed()) co_return;
  co_await detail::wait(mutex_, waiters_,
                        [this] { return closed_.load(std::memory_order_relaxed); });
}

void WaitQueue::close() {
  // Declared before the lock, so it is destroyed only after the mutex is released.
  detail::WakeSet woken;
  std::lock_guard lock(mutex_);
  closed_.store(true, std::memory_order_release);
  waiters_.wake_all(woken);
}

}  // namespace rt
