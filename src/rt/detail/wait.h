#pragma once
// The suspension point shared by every primitive of rt (see detail/wait_list.h).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <mutex>

#include "rt/detail/function_ref.h"
#include "rt/detail/wait_list.h"

namespace rt::detail {

// Waits until `ready` holds or the waiter is woken through `list`.
//
// `ready` runs under `mutex`; if it returns true the wait completes at once (still through the
// coroutine's executor), otherwise the coroutine joins `list` until a WakeSet delivers it. `ready`
// may take a resource as it returns true (the mutex takes the lock that way).
//
// Cancellation (Asio per-operation cancellation of the calling coroutine):
// - while still linked: the node is withdrawn and the wait throws operation_aborted;
// - after the waker already unlinked it: the wait declines the wake-up: `on_declined` runs (without
//   `mutex` held) to give back what the waker handed over or to pass the wake-up on, and the wait
//   throws operation_aborted. A caller that loses a race therefore never takes anything.
boost::asio::awaitable<void> wait(std::mutex& mutex, WaitList& list, FunctionRef<bool()> ready,
                                  FunctionRef<void()> on_declined = {}, std::size_t tag = 0);

// Like wait, but cancellation does not end the wait: each cancellation request is passed to
// `on_cancel` (from the canceller's context) and the wait goes on until woken. The caller must
// have turned off throw_if_cancelled. Used by race to cancel its branches and then await them.
boost::asio::awaitable<void> wait_forwarding_cancellation(
    std::mutex& mutex, WaitList& list, FunctionRef<bool()> ready,
    FunctionRef<void(boost::asio::cancellation_type_t)> on_cancel);

}  // namespace rt::detail
