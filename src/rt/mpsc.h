#pragma once
// rt::mpsc: a bounded first-in-first-out queue from any number of senders to one receiver.
//
//   auto [tx, rx] = rt::mpsc::channel<Frame>(64);
//   co_await tx.send(std::move(frame));               // waits while the queue is full
//   std::optional<Frame> f = co_await rx.recv();       // nullopt: closed and drained
//   std::optional<Frame> g = rx.try_recv();            // never waits: nullopt when empty
//
// - Senders are counted: copies of a Sender share the queue. The receiver sees the end (nullopt)
//   only after the last sender is gone and everything queued has been received.
// - Once the receiver is destroyed every send fails with rt::Closed, also a send that was already
//   waiting for room; the items still queued are destroyed with the receiver.
// - Sends that wait for room are served in arrival order: a slot freed by a receive is reserved
//   for the oldest waiting send.
// - Nothing is lost or duplicated: a receive that is cancelled (e.g. loses an rt::race) takes
//   nothing, and a send that is cancelled while waiting queues nothing.
// - A capacity of 0 is a programming error: channel throws std::invalid_argument.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "rt/awaitable.h"
#include "rt/closed.h"
#include "rt/detail/handles.h"
#include "rt/detail/wait.h"

namespace rt::mpsc {

enum class TrySendError { Full, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

namespace detail {

template <class T>
class Core {
 public:
  explicit Core(std::size_t capacity) : capacity_(capacity) {}

  enum class Attempt { Sent, Full, Closed };

  Attempt try_send(T& value) {
    rt::detail::WakeSet woken;
    std::lock_guard lock(mutex_);
    if (!receiver_alive_) return Attempt::Closed;
    if (!has_room()) return Attempt::Full;
    push(value, woken);
    return Attempt::Sent;
  }

  // Static with the core held by the frame: the sending end may go while the send waits.
  static awaitable<std::expected<void, Closed>> send(std::shared_ptr<Core> self, T value) {
    switch (self->try_send(value)) {
      case Attempt::Sent:
        co_return std::expected<void, Closed>();
      case Attempt::Closed:
        co_return std::unexpected(Closed{});
      case Attempt::Full:
        break;
    }
    // Woken either with a slot reserved for us or because the receiver is gone.
    Core& core = *self;
    co_await rt::detail::wait(
        core.mutex_, core.send_waiters_,
        [&core] {
          if (!core.receiver_alive_) return true;
          if (!core.has_room()) return false;
          ++core.reserved_;
          return true;
        },
        [&core] { core.return_reservation(); });
    if (!core.push_reserved(value)) co_return std::unexpected(Closed{});
    co_return std::expected<void, Closed>();
  }

  // Static with the core held by the frame, like send.
  static awaitable<std::optional<T>> recv(std::shared_ptr<Core> self) {
    Core& core = *self;
    for (;;) {
      std::optional<T> item;
      if (core.try_recv(item)) co_return item;
      co_await rt::detail::wait(core.mutex_, core.recv_waiters_,
                                [&core] { return !core.items_.empty() || core.senders_ == 0; });
    }
  }

  std::optional<T> take_now() {
    std::optional<T> item;
    try_recv(item);
    return item;
  }

  bool receiver_alive() const {
    std::lock_guard lock(mutex_);
    return receiver_alive_;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    rt::detail::WakeSet woken;
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) recv_waiters_.wake_all(woken);
  }

  void drop_receiver() {
    std::deque<T> dropped;  // destroyed after the unlock
    rt::detail::WakeSet woken;
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    dropped.swap(items_);
    send_waiters_.wake_all(woken);
  }

 private:
  bool has_room() const { return items_.size() + reserved_ < capacity_; }

  // Takes the oldest item into `item`; true if that or the end of the queue is the answer.
  bool try_recv(std::optional<T>& item) {
    rt::detail::WakeSet woken;
    std::lock_guard lock(mutex_);
    if (items_.empty()) return senders_ == 0;
    item.emplace(std::move(items_.front()));
    items_.pop_front();
    if (!send_waiters_.empty()) {
      ++reserved_;
      send_waiters_.wake_front(woken);
    }
    return true;
  }

  // Queues `value` into the slot reserved for a woken send; false if the receiver is gone.
  bool push_reserved(T& value) {
    rt::detail::WakeSet woken;
    std::lock_guard lock(mutex_);
    if (!receiver_alive_) return false;
    --reserved_;
    push(value, woken);
    return true;
  }

  void push(T& value, rt::detail::WakeSet& woken) {
    items_.push_back(std::move(value));
    recv_waiters_.wake_all(woken);
  }

  // A send woken with a reserved slot was cancelled: pass the slot to the next waiting send.
  void return_reservation() {
    rt::detail::WakeSet woken;
    std::lock_guard lock(mutex_);
    if (!receiver_alive_) return;
    --reserved_;
    if (!send_waiters_.empty() && has_room()) {
      ++reserved_;
      send_waiters_.wake_front(woken);
    }
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  const std::size_t capacity_;
  std::size_t reserved_ = 0;  // free slots promised to woken sends
  std::size_t senders_ = 1;
  bool receiver_alive_ = true;
  rt::detail::WaitList send_waiters_;
  rt::detail::WaitList recv_waiters_;
};

}  // namespace detail

// A sending end. Copyable; the queue closes for the receiver when the last copy is gone.
template <class T>
class Sender {
 public:
  // Queues `value`, waiting while the queue is full; rt::Closed once the receiver is gone.
  awaitable<std::expected<void, Closed>> send(T value) {
    return detail::Core<T>::send(core_.get(), std::move(value));
  }

  // Queues `value` if there is room now. On failure `value` is left as it was.
  std::expected<void, TrySendError> try_send(T&& value) {
    switch (core_->try_send(value)) {
      case detail::Core<T>::Attempt::Sent:
        return {};
      case detail::Core<T>::Attempt::Full:
        return std::unexpected(TrySendError::Full);
      case detail::Core<T>::Attempt::Closed:
        break;
    }
    return std::unexpected(TrySendError::Closed);
  }

  // True once the receiver is gone.
  bool is_closed() const { return !core_->receiver_alive(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

  rt::detail::CountedRef<detail::Core<T>, rt::detail::SenderCount> core_;
};

// The receiving end. Move-only; destroying it closes the queue for the senders.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // The oldest queued item, waiting while the queue is empty; nullopt once the last sender is gone
  // and everything queued has been received.
  awaitable<std::optional<T>> recv() { return detail::Core<T>::recv(core_.get()); }

  // The oldest queued item if there is one now, without waiting; nullopt when the queue is empty,
  // whether or not every sender is gone (recv tells the end). Takes the item as recv would: a
  // waiting send gets the freed slot.
  std::optional<T> try_recv() { return core_->take_now(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

  struct Count {
    static void acquire(detail::Core<T>&) {}
    static void release(detail::Core<T>& core) { core.drop_receiver(); }
  };
  rt::detail::CountedRef<detail::Core<T>, Count> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("rt::mpsc::channel: capacity must be at least 1");
  auto core = std::make_shared<detail::Core<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace rt::mpsc
