#pragma once
// rt::WaitQueue: a closable wait queue. It starts open and is closed once, for good: close() wakes
// every waiter and every later wait completes at once. It is constant-initialised, so it can be a
// static used from program load (the service's global stop signal is one):
//
//   constinit rt::WaitQueue STOP;
//   co_await STOP.wait();              // completes once STOP.close() has been called
//   if (STOP.is_closed()) ...          // one atomic load: no lock, no allocation

#include <atomic>
#include <mutex>

#include "rt/awaitable.h"
#include "rt/detail/wait_list.h"

namespace rt {

class WaitQueue {
 public:
  constexpr WaitQueue() noexcept = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Completes once the queue is closed; at once if it already is. Honours cancellation: a
  // cancelled wait leaves no trace in the queue.
  awaitable<void> wait();

  // Closes the queue and wakes every waiter, each through its own executor. Safe from any thread;
  // closing a closed queue does nothing.
  void close();

  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  detail::WaitList waiters_;
};

}  // namespace rt
