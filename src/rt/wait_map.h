#pragma once
// rt::WaitMap: waiters registered under keys, woken with a value delivered for their key.
//
//   auto reg = map.register_waiter(key);     // register first ...
//   if (!reg) ...;                           // an equal key is already waiting, or map closed
//   send_the_request();                      // ... then send ...
//   auto value = co_await reg->wait();       // ... then await the reply (or rt::Closed)
//
//   map.wake(reply_key, std::move(reply));   // Woken, NotWoken, Dropped or Closed
//
// - wake hands the value to the first registered waiter whose key is equal and removes it, so a
//   value completes at most one waiter. A value that wakes nobody is left to the caller as it was.
// - Keys are compared with Eq(registered key, other key) only; Eq need not be transitive (keys
//   of different widths may each equal a third key but not each other), so the waiters form a small
//   ordered list searched under a short lock, not a hash table.
// - Registering a key equal to one already registered (or held, below) fails with Duplicate.
// - close() fails every waiter with rt::Closed and lets every held key go; later registrations fail
//   with Closed and later wakes report Closed.
// - A Registration withdraws itself when destroyed, e.g. when the coroutine that waits on it is
//   cancelled or destroyed. A value delivered to it stays in it, even if its wait was cancelled.
// - A registration's Canceller fails it from elsewhere (any thread) with rt::Closed, as close()
//   fails every waiter, and withdraws it: for a caller that gives up on one wait it does not run
//   (no cancellation of the waiting coroutine needed). It does nothing once a value has been
//   delivered or the registration has been withdrawn; it may outlive the registration.
//
// For requests whose replies are told apart by key alone, where a late reply must reach only the
// request it answers:
// - Arming: a registration made with Armed::Later takes no value until its Trigger arms it, which
//   the caller does as the request leaves; a value for its key that comes earlier cannot be its
//   reply and passes it by (another's, or NotWoken). arm() fails once the registration has been
//   cancelled or withdrawn: the request must then not leave, and the key is free at once.
// - Holding (a map made with max_held > 0): a registration that is withdrawn or cancelled once
//   armed, before its value came, leaves its key held: its wait ends as said above, but the key
//   stays registered (equal keys are refused with Duplicate) until a value for it comes, which the
//   held key takes and the map drops (wake reports Dropped, the value left to the caller), or the
//   map is closed. At most max_held keys are held; past that the one held longest is let go, and
//   an equal key may be registered again. A map made with max_held 0 holds nothing.
//
// - The map must outlive its registrations, their cancellers and the arm() calls of their
//   triggers, and a registration must outlive its pending wait. Held keys cost the map one entry
//   each (the key, no value) until they go.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rt/awaitable.h"
#include "rt/closed.h"
#include "rt/detail/wait.h"

namespace rt {

template <class Key, class Value, class Eq = std::equal_to<Key>>
class WaitMap {
  struct Entry;

 public:
  enum class WakeResult { Woken, NotWoken, Dropped, Closed };
  enum class RegisterError { Duplicate, Closed };
  enum class Armed { Now, Later };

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
    class Trigger;
    Trigger trigger() const { return Trigger(map_, entry_); }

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
        std::shared_ptr<Entry> released;  // a key let go past max_held, destroyed after the unlock
        std::lock_guard lock(map_->mutex_);
        const std::shared_ptr<Entry> entry = entry_.lock();
        if (!entry || !entry->linked || entry->held) return false;
        map_->let_go(entry, released);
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

    // Arms a registration made with Armed::Later: from now on it takes a value for its key. False
    // (and nothing done) once it has been cancelled or withdrawn. Copyable; any thread.
    class Trigger {
     public:
      bool arm() const {
        const std::shared_ptr<Entry> entry = entry_.lock();
        if (!entry) return false;  // withdrawn and gone
        std::lock_guard lock(map_->mutex_);
        if (!entry->linked || entry->held) return false;
        entry->armed = true;
        return true;
      }

     private:
      friend class Registration;
      Trigger(WaitMap* map, std::weak_ptr<Entry> entry) : map_(map), entry_(std::move(entry)) {}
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
      std::shared_ptr<Entry> released;  // destroyed after the unlock
      std::lock_guard lock(map_->mutex_);
      if (entry_->linked && !entry_->held) map_->let_go(entry_, released);
    }

    WaitMap* map_;
    std::shared_ptr<Entry> entry_;  // shared with the cancellers' and triggers' weak references,
                                    // and with the map while its key is held
  };

  explicit WaitMap(std::size_t max_held = 0) : max_held_(max_held) {}
  WaitMap(const WaitMap&) = delete;
  WaitMap& operator=(const WaitMap&) = delete;
  ~WaitMap() {
    // Held entries own themselves; no registration names them any more.
    while (held_head_ != nullptr) {
      const std::shared_ptr<Entry> e = release_held(*held_head_);
    }
  }

  std::expected<Registration, RegisterError> register_waiter(Key key, Armed armed = Armed::Now) {
    auto entry = std::make_shared<Entry>(std::move(key));
    entry->armed = armed == Armed::Now;
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(RegisterError::Closed);
    for (Entry* e = head_; e != nullptr; e = e->next) {
      if (eq_(e->key, entry->key)) return std::unexpected(RegisterError::Duplicate);
    }
    link(*entry);
    return Registration(this, std::move(entry));
  }

  // Delivers `value` to the first armed registration whose key equals `key`; moved from only when
  // it wakes a waiter. Dropped: a held key took it (and is let go); the value is left as it was.
  WakeResult wake(const Key& key, Value&& value) {
    detail::WakeSet woken;
    std::shared_ptr<Entry> released;  // destroyed after the unlock
    std::lock_guard lock(mutex_);
    if (closed_) return WakeResult::Closed;
    for (Entry* e = head_; e != nullptr; e = e->next) {
      if (!e->armed || !eq_(e->key, key)) continue;
      if (e->held) {
        released = release_held(*e);
        return WakeResult::Dropped;
      }
      unlink(*e);
      e->value.emplace(std::move(value));
      e->state = State::Delivered;
      e->waiters.wake_all(woken);
      return WakeResult::Woken;
    }
    return WakeResult::NotWoken;
  }

  // Fails every registered waiter with rt::Closed, lets every held key go and refuses new ones.
  // Idempotent.
  void close() {
    detail::WakeSet woken;
    std::vector<std::shared_ptr<Entry>> released;  // destroyed after the unlock
    std::lock_guard lock(mutex_);
    closed_ = true;
    while (held_head_ != nullptr) released.push_back(release_held(*held_head_));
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

  // Number of registered waiters, held keys not counted.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return size_ - held_count_;
  }

  // Number of held keys.
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_count_;
  }

 private:
  enum class State { Waiting, Delivered, Closed, Taken };

  struct Entry {
    explicit Entry(Key k) : key(std::move(k)) {}
    Key key;
    std::optional<Value> value;
    State state = State::Waiting;
    bool armed = true;
    bool linked = false;
    bool held = false;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    detail::WaitList waiters;  // the coroutine awaiting this registration
    // While held: the map's own reference, and the entries held before and after it.
    std::shared_ptr<Entry> self;
    Entry* held_prev = nullptr;
    Entry* held_next = nullptr;
  };

  // A waiting registration that goes: its key is held if it was armed and the map holds keys, else
  // withdrawn. A key let go past max_held is moved to `released`. Under mutex_.
  void let_go(const std::shared_ptr<Entry>& entry, std::shared_ptr<Entry>& released) {
    Entry& e = *entry;
    if (!e.armed || max_held_ == 0) {
      unlink(e);
      return;
    }
    e.held = true;
    e.self = entry;
    e.held_prev = held_tail_;
    (held_tail_ != nullptr ? held_tail_->held_next : held_head_) = &e;
    held_tail_ = &e;
    if (++held_count_ > max_held_) released = release_held(*held_head_);
  }

  // Lets a held key go (the one held longest, *held_head_, past max_held or at the end); its entry,
  // returned, is destroyed by the caller after the unlock (it may be the last reference). Under
  // mutex_.
  std::shared_ptr<Entry> release_held(Entry& e) {
    (e.held_prev != nullptr ? e.held_prev->held_next : held_head_) = e.held_next;
    (e.held_next != nullptr ? e.held_next->held_prev : held_tail_) = e.held_prev;
    e.held_prev = e.held_next = nullptr;
    e.held = false;
    --held_count_;
    unlink(e);
    return std::move(e.self);
  }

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
  const std::size_t max_held_;
  bool closed_ = false;
  Entry* head_ = nullptr;  // registrations and held keys, in registration order
  Entry* tail_ = nullptr;
  std::size_t size_ = 0;
  Entry* held_head_ = nullptr;  // held keys, the one held longest first
  Entry* held_tail_ = nullptr;
  std::size_t held_count_ = 0;
};

}  // namespace rt
