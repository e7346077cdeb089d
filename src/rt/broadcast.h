#pragma once
// rt::broadcast: a ring of values that every receiver reads, each at its own pace.
//
//   auto [tx, rx] = rt::broadcast::channel<Frame>(16);
//   tx.send(frame);                                   // never waits
//   auto rx2 = tx.subscribe();                        // sees only values sent from now on
//   std::expected<Frame, rt::broadcast::RecvError> r = co_await rx.recv();
//
// - The ring holds the requested depth rounded up to a power of two (20 gives 32). A depth of 0 is
//   a programming error: channel throws std::invalid_argument.
// - A send never waits: on a full ring it overwrites the oldest value. It fails (and drops the
//   value) only when no receiver is left.
// - A receiver whose unread values were overwritten gets RecvError::lagged(n) with the number it
//   missed, and its next receive continues with the oldest value still held.
// - Senders are counted; once the last one is gone a receiver gets the values still held, then
//   RecvError::closed() on every receive.
// - A receive that is cancelled (e.g. loses an rt::race) takes nothing.
// - Every receiver gets its own copy of each value, so T must be copyable; a value is released once
//   every receiver that was there when it was sent has read it.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rt/awaitable.h"
#include "rt/detail/handles.h"
#include "rt/detail/wait.h"

namespace rt::broadcast {

class RecvError {
 public:
  enum class Kind { Lagged, Closed };

  static RecvError lagged(std::uint64_t missed) { return RecvError(Kind::Lagged, missed); }
  static RecvError closed() { return RecvError(Kind::Closed, 0); }

  Kind kind() const { return kind_; }
  // For Lagged: how many values this receiver missed.
  std::uint64_t missed() const { return missed_; }

  friend bool operator==(const RecvError&, const RecvError&) = default;

 private:
  RecvError(Kind kind, std::uint64_t missed) : kind_(kind), missed_(missed) {}
  Kind kind_;
  std::uint64_t missed_;
};

// The send found no receiver left; the value was dropped.
struct NoReceivers {
  friend bool operator==(NoReceivers, NoReceivers) = default;
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t depth);

namespace detail {

// Values are numbered from 0 in sending order; value n lives in slot n % capacity until
// overwritten by value n + capacity.
template <class T>
class Core {
 public:
  explicit Core(std::size_t capacity) : ring_(capacity), mask_(capacity - 1) {}

  std::expected<std::size_t, NoReceivers> send(T value) {
    std::optional<T> overwritten;  // destroyed after the unlock
    rt::detail::WakeSet woken;
    std::lock_guard lock(mutex_);
    if (receivers_ == 0) return std::unexpected(NoReceivers{});
    Slot& slot = ring_[tail_ & mask_];
    if (slot.value) overwritten.emplace(std::move(*slot.value));
    slot.value.emplace(std::move(value));
    slot.position = tail_++;
    slot.unread = receivers_;
    waiters_.wake_all(woken);
    return receivers_;
  }

  // The next value for a receiver at `next`, or why there is none; nullopt: wait.
  std::optional<std::expected<T, RecvError>> try_recv(std::uint64_t& next) {
    std::optional<T> released;  // destroyed after the unlock
    std::lock_guard lock(mutex_);
    Slot& slot = ring_[next & mask_];
    if (slot.position == next) {
      std::expected<T, RecvError> result(*slot.value);
      ++next;
      if (--slot.unread == 0) release(slot, released);
      return result;
    }
    if (next < tail_) {  // overwritten
      const std::uint64_t oldest = tail_ - ring_.size();
      const std::uint64_t missed = oldest - next;
      next = oldest;
      return std::unexpected(RecvError::lagged(missed));
    }
    if (senders_ == 0) return std::unexpected(RecvError::closed());
    return std::nullopt;
  }

  static awaitable<std::expected<T, RecvError>> recv(std::shared_ptr<Core> self,
                                                     std::uint64_t& next) {
    Core& core = *self;
    for (;;) {
      if (auto result = core.try_recv(next)) co_return std::move(*result);
      co_await rt::detail::wait(core.mutex_, core.waiters_,
                                [&] { return core.tail_ != next || core.senders_ == 0; });
    }
  }

  // A new receiver starts after the last value sent.
  std::uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return tail_;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    rt::detail::WakeSet woken;
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) waiters_.wake_all(woken);
  }

  // Gives up the unread values of a receiver at `next`.
  void drop_receiver(std::uint64_t next) {
    std::vector<T> released;  // destroyed after the unlock
    std::lock_guard lock(mutex_);
    const std::uint64_t held_from = tail_ > ring_.size() ? tail_ - ring_.size() : 0;
    for (std::uint64_t position = std::max(next, held_from); position < tail_; ++position) {
      Slot& slot = ring_[position & mask_];
      if (slot.position == position && --slot.unread == 0) {
        released.push_back(std::move(*slot.value));
        slot.value.reset();
      }
    }
    --receivers_;
  }

 private:
  struct Slot {
    std::optional<T> value;
    std::uint64_t position = UINT64_MAX;
    std::size_t unread = 0;  // receivers that still have to read it
  };

  static void release(Slot& slot, std::optional<T>& out) {
    out.emplace(std::move(*slot.value));
    slot.value.reset();
  }

  std::mutex mutex_;
  std::vector<Slot> ring_;
  const std::uint64_t mask_;
  std::uint64_t tail_ = 0;  // number of the next value to send
  std::size_t senders_ = 1;
  std::size_t receivers_ = 1;
  rt::detail::WaitList waiters_;
};

}  // namespace detail

// A sending end. Copyable; the channel closes when the last copy is gone.
template <class T>
class Sender {
 public:
  // Puts `value` into the ring for every current receiver; returns how many there are, or
  // NoReceivers (the value is dropped).
  std::expected<std::size_t, NoReceivers> send(T value) { return core_->send(std::move(value)); }

  // A new receiver that sees the values sent from now on.
  Receiver<T> subscribe() { return Receiver<T>(core_.get(), core_->subscribe()); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

  rt::detail::CountedRef<detail::Core<T>, rt::detail::SenderCount> core_;
};

// A receiving end. Move-only.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept
      : core_(std::move(other.core_)), next_(std::exchange(other.next_, 0)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      next_ = std::exchange(other.next_, 0);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value in sending order; RecvError::lagged(n) after missing n values,
  // RecvError::closed() once the senders are gone and every held value has been read.
  awaitable<std::expected<T, RecvError>> recv() { return detail::Core<T>::recv(core_, next_); }

 private:
  friend class Sender<T>;
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  Receiver(std::shared_ptr<detail::Core<T>> core, std::uint64_t next)
      : core_(std::move(core)), next_(next) {}

  void release() {
    if (core_) std::exchange(core_, nullptr)->drop_receiver(next_);
  }

  std::shared_ptr<detail::Core<T>> core_;
  std::uint64_t next_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t depth) {
  if (depth == 0) throw std::invalid_argument("rt::broadcast::channel: depth must be at least 1");
  auto core = std::make_shared<detail::Core<T>>(std::bit_ceil(depth));
  return {Sender<T>(core), Receiver<T>(core, 0)};
}

}  // namespace rt::broadcast
