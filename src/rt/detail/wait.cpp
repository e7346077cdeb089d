#include "rt/detail/wait.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <utility>

namespace rt::detail {
namespace {

namespace asio = boost::asio;

// The operation behind a suspended wait: the node, the coroutine's handler, and a tracked
// executor that keeps the handler's execution context from running out of work meanwhile.
template <class Handler>
class WaitOp final : public WaitNode {
  using HandlerExecutor = asio::associated_executor_t<Handler>;
  using WorkExecutor = std::decay_t<typename asio::prefer_result<
      HandlerExecutor, asio::execution::outstanding_work_t::tracked_t>::type>;
  using Allocator = asio::recycling_allocator<WaitOp>;
  using ForwardFn = FunctionRef<void(asio::cancellation_type_t)>;

 public:
  static WaitOp* create(Handler handler, std::mutex& mutex, WaitList& list, std::size_t tag,
                        ForwardFn forward) {
    Allocator alloc;
    WaitOp* op = std::allocator_traits<Allocator>::allocate(alloc, 1);
    try {
      std::construct_at(op, std::move(handler), mutex, list, tag, forward);
    } catch (...) {
      std::allocator_traits<Allocator>::deallocate(alloc, op, 1);
      throw;
    }
    return op;
  }

  WaitOp(Handler handler, std::mutex& mutex, WaitList& list, std::size_t tag, ForwardFn forward)
      : WaitNode(&WaitOp::deliver, tag),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(handler_)),
        mutex_(mutex),
        list_(list),
        forward_(forward) {}

  // Runs in the coroutine's context, before the node becomes visible to wakers.
  void start(FunctionRef<bool()> ready) {
    if (slot_.is_connected()) slot_.template emplace<CancelHandler>(this);
    WakeSet woken;
    std::lock_guard lock(mutex_);
    if (ready()) {
      woken.add(*this, false);
    } else {
      list_.push_back(*this);
    }
    // From the unlock on, another thread may complete and free this operation.
  }

 private:
  struct CancelHandler {
    WaitOp* op;
    void operator()(asio::cancellation_type_t type) const {
      if (type == asio::cancellation_type::none) return;
      if (op->forward_) {
        op->forward_(type);
        return;
      }
      WakeSet woken;
      std::lock_guard lock(op->mutex_);
      if (op->list_.remove(*op)) woken.add(*op, true);
    }
  };

  // The posted completion; it owns the operation until it runs.
  class Completion {
   public:
    explicit Completion(WaitOp* op) noexcept : op_(op) {}
    Completion(Completion&& other) noexcept : op_(std::exchange(other.op_, nullptr)) {}
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
      if (op_ != nullptr) op_->destroy();  // dropped by a context that shut down
    }

    void operator()() {
      WaitOp* op = std::exchange(op_, nullptr);
      if (op->slot_.is_connected()) op->slot_.clear();
      Handler handler = std::move(op->handler_);
      const bool aborted = op->aborted();
      op->destroy();
      std::move(handler)(aborted ? boost::system::error_code(asio::error::operation_aborted)
                                 : boost::system::error_code());
    }

   private:
    WaitOp* op_;
  };

  // Queued as a continuation of the waker (Asio defer): on a worker of the same io_context it
  // waits behind the waker's current step on the waker's thread, rather than waking another
  // thread per waiter; from any other thread it is an ordinary post.
  static void deliver(WaitNode* node) noexcept {
    auto* op = static_cast<WaitOp*>(node);
    WorkExecutor ex = op->work_;  // the operation may be gone before defer returns
    asio::defer(ex, Completion(op));
  }

  void destroy() noexcept {
    Allocator alloc;
    std::destroy_at(this);
    std::allocator_traits<Allocator>::deallocate(alloc, this, 1);
  }

  Handler handler_;
  WorkExecutor work_;
  asio::cancellation_slot slot_;
  std::mutex& mutex_;
  WaitList& list_;
  ForwardFn forward_;
};

struct InitiateWait {
  template <class Handler>
  void operator()(Handler&& handler, std::mutex* mutex, WaitList* list, FunctionRef<bool()> ready,
                  std::size_t tag, FunctionRef<void(asio::cancellation_type_t)> forward) const {
    using Op = WaitOp<std::decay_t<Handler>>;
    Op::create(std::forward<Handler>(handler), *mutex, *list, tag, forward)->start(ready);
  }
};

asio::awaitable<void> suspend(std::mutex& mutex, WaitList& list, FunctionRef<bool()> ready,
                              std::size_t tag,
                              FunctionRef<void(asio::cancellation_type_t)> forward) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      InitiateWait{}, asio::use_awaitable, &mutex, &list, ready, tag, forward);
}

}  // namespace

asio::awaitable<void> wait(std::mutex& mutex, WaitList& list, FunctionRef<bool()> ready,
                           FunctionRef<void()> on_declined, std::size_t tag) {
  co_await suspend(mutex, list, ready, tag, {});
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    if (on_declined) on_declined();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<void> wait_forwarding_cancellation(
    std::mutex& mutex, WaitList& list, FunctionRef<bool()> ready,
    FunctionRef<void(asio::cancellation_type_t)> on_cancel) {
  co_await suspend(mutex, list, ready, 0, on_cancel);
}

}  // namespace rt::detail
