#pragma once
// rt::WaitMap: waiters registered under keys, woken with a value delivered for their key.
//
//   auto reg = map.register_waiter(key);     // register first ...
//   if (!reg) ...;                           // an equal key is already waiting, or map closed
//   send_the_request();                      // ... then send ...
//   auto value = co_await reg->wait();       // ... then await the reply (or rt::Closed)
//
//   map.wake(reply_key, std::move(reply));   // Woken, NotWoken or Closed
//
// - wake hands the value to the first registered waiter whose key is equal and removes it, so a
//   value completes at most one waiter. A value that wakes nobody is left to the caller as it was.
// - Keys are compared with Eq(registered key, other key) only; Eq need not be transitive (keys
//   of different widths may each equal a third key but not each other), so the waiters form a small
//   ordered list searched under a short lock, not a hash table.
// - Registering a key equal to one already registered fails with Duplicate.
// - close() fails every waiter with rt::Closed; later registrations fail with Closed and later
//   wakes report Closed.
// - A Registration withdraws itself when destroyed, e.g. when the coroutine that waits on it is
//   cancelled or destroyed. A value delivered to it stays in it, even if its wait was cancelled.
// - A registration's Canceller fails it from elsewhere (any thread) with rt::Closed, as close()
//   fails every waiter, and withdraws it: for a caller that gives up on one wait it does not run
//   (no cancellation of the waiting coroutine needed). It does nothing once a value has been
//   delivered or the registration has been withdrawn; it may outlive the registration.
// - The map must outlive its registrations and their cancellers, and a registration must outlive
//   its pending wait.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "rt/awaitable.h"
#include "rt/closed.h"
#include "rt/detail/wait.h"

namespace rt {

template <class Key, class Value, class Eq = std::equal_to<Key>>
class WaitMap {
  struct Entry;

 public:
  enum class WakeResult { Woken, NotWoken, Closed };
  enum class RegisterError { Duplicate, Closed };

  // One registered waiter. Move-only; withdraws itself from the map when destroyed.
  class Registration {
   public:
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept {
      if (this != &other) {
        withdraw();
        map_ = other.map_;
        entry_ = std::move(other.entry_);
      }
      return *this;
    }
    ~Registration() { withdraw(); }

    const Key& key() const { return entry_->key; }

    class Canceller;
    Canceller canceller() const { return Canceller(map_, entry_); }

    // The value delivered for this key, or rt::Closed if the map was closed first. Once a value
    // has been returned, waiting again throws std::logic_error.
    awaitable<std::expected<Value, Closed>> wait() {
      Entry& entry = *entry_;
      co_await detail::wait(map_->mutex_, entry.waiters,
                            [&entry] { return entry.state != State::Waiting; });
      co_return take();
    }

    // Fails the registration's wait, unless a value came first or it was withdrawn: true when it
    // did. Copyable; any thread.
    class Canceller {
     public:
      bool cancel() const {
        detail::WakeSet woken;
        std::lock_guard lock(map_->mutex_);
        const std::shared_ptr<Entry> entry = entry_.lock();
        if (!entry || !entry->linked) return false;
        map_->unlink(*entry);
        entry->state = State::Closed;
        entry->waiters.wake_all(woken);
        return true;
      }

     private:
      friend class Registration;
      Canceller(WaitMap* map, std::weak_ptr<Entry> entry) : map_(map), entry_(std::move(entry)) {}
      WaitMap* map_;
      std::weak_ptr<Entry> entry_;
    };

   private:
    friend class WaitMap;
    Registration(WaitMap* map, std::shared_ptr<Entry> entry)
        : map_(map), entry_(std::move(entry)) {}

    std::expected<Value, Closed> take() {
      std::lock_guard lock(map_->mutex_);
      Entry& entry = *entry_;
      if (entry.state == State::Closed) return std::unexpected(Closed{});
      if (entry.state != State::Delivered) {
        throw std::logic_error("rt::WaitMap::Registration::wait called after its value was taken");
      }
      entry.state = State::Taken;
      return std::move(*entry.value);
    }

    void withdraw() {
      if (!entry_) return;
      std::lock_guard lock(map_->mutex_);
      map_->unlink(*entry_);
    }

    WaitMap* map_;
    std::shared_ptr<Entry> entry_;  // shared only with the cancellers' weak references
  };

  WaitMap() = default;
  WaitMap(const WaitMap&) = delete;
  WaitMap& operator=(const WaitMap&) = delete;

  std::expected<Registration, RegisterError> register_waiter(Key key) {
    auto entry = std::make_shared<Entry>(std::move(key));
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(RegisterError::Closed);
    for (Entry* e = head_; e != nullptr; e = e->next) {
      if (eq_(e->key, entry->key)) return std::unexpected(RegisterError::Duplicate);
    }
    link(*entry);
    return Registration(this, std::move(entry));
  }

  // Delivers `value` to the first registered waiter whose key equals `key`; moved from only then.
  WakeResult wake(const Key& key, Value&& value) {
    detail::WakeSet woken;
    std::lock_guard lock(mutex_);
    if (closed_) return WakeResult::Closed;
    for (Entry* e = head_; e != nullptr; e = e->next) {
      if (eq_(e->key, key)) {
        unlink(*e);
        e->value.emplace(std::move(value));
        e->state = State::Delivered;
        e->waiters.wake_all(woken);
        return WakeResult::Woken;
      }
    }
    return WakeResult::NotWoken;
  }

  // Fails every registered waiter with rt::Closed and refuses new ones. Idempotent.
  void close() {
    detail::WakeSet woken;
    std::lock_guard lock(mutex_);
    closed_ = true;
    while (head_ != nullptr) {
      Entry& e = *head_;
      unlink(e);
      e.state = State::Closed;
      e.waiters.wake_all(woken);
    }
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Number of registered waiters.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return size_;
  }

 private:
  enum class State { Waiting, Delivered, Closed, Taken };

  struct Entry {
    explicit Entry(Key k) : key(std::move(k)) {}
    Key key;
    std::optional<Value> value;
    State state = State::Waiting;
    bool linked = false;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    detail::WaitList waiters;  // the coroutine awaiting this registration
  };

  void link(Entry& e) {
    e.prev = tail_;
    (tail_ != nullptr ? tail_->next : head_) = &e;
    tail_ = &e;
    e.linked = true;
    ++size_;
  }

  void unlink(Entry& e) {
    if (!e.linked) return;
    (e.prev != nullptr ? e.prev->next : head_) = e.next;
    (e.next != nullptr ? e.next->prev : tail_) = e.prev;
    e.prev = e.next = nullptr;
    e.linked = false;
    --size_;
  }

  mutable std::mutex mutex_;
  [[no_unique_address]] Eq eq_;
  bool closed_ = false;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace rt
