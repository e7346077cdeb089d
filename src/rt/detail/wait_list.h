#pragma once
// The one waiting mechanism shared by every primitive of rt.
//
// A primitive owns a std::mutex and one or more WaitLists guarded by it. A coroutine that has to
// wait calls detail::wait (detail/wait.h): under the primitive's mutex it evaluates a readiness
// predicate and, if the state is not ready, links a WaitNode into the list and suspends. Whoever
// changes the state (a send, an unlock, a close) unlinks the nodes it wakes into a WakeSet while it
// still holds the mutex; the WakeSet delivers the completions after the mutex is released. A
// completion is always queued through the waiting handler's associated executor (Asio defer),
// never run on the waker's stack.
//
// Wake-ups are notifications: the woken coroutine re-reads the state under the mutex when it runs.
// Primitives that hand over a resource (a lock, a queue slot) do so while waking, and take it back
// if the woken coroutine turns out to have been cancelled in the meantime (see detail::wait).

#include <cstddef>

namespace rt::detail {

class WaitList;
class WakeSet;

// A suspended waiter. Its links belong to the mutex of the primitive it waits on.
class WaitNode {
 public:
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  // A value the primitive chose for this waiter (the read-write lock tells readers from writers
  // with it, the byte budget keeps the count each waiter asks for).
  std::size_t tag() const noexcept { return tag_; }

 protected:
  // Posts the completion of the node; `aborted()` tells which outcome to deliver.
  using DeliverFn = void (*)(WaitNode*) noexcept;

  WaitNode(DeliverFn deliver, std::size_t tag) noexcept : deliver_(deliver), tag_(tag) {}
  ~WaitNode() = default;

  bool aborted() const noexcept { return aborted_; }

 private:
  friend class WaitList;
  friend class WakeSet;

  WaitNode* prev_ = nullptr;
  WaitNode* next_ = nullptr;
  bool linked_ = false;
  bool aborted_ = false;
  DeliverFn deliver_;
  std::size_t tag_;
};

// Collects woken nodes and delivers their completions when it goes out of scope. Declare it before
// the lock guard of the primitive's mutex, so that delivery happens after the unlock.
class WakeSet {
 public:
  WakeSet() noexcept = default;
  WakeSet(const WakeSet&) = delete;
  WakeSet& operator=(const WakeSet&) = delete;
  ~WakeSet() { deliver(); }

  // Takes an unlinked node; it completes with success, or with operation_aborted if `aborted`.
  void add(WaitNode& node, bool aborted) noexcept;

 private:
  void deliver() noexcept;

  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// A FIFO of waiters. Not synchronised: every call happens under the owning primitive's mutex.
class WaitList {
 public:
  constexpr WaitList() noexcept = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  // Tag of the oldest waiter; the list must not be empty.
  std::size_t front_tag() const noexcept { return head_->tag_; }

  void push_back(WaitNode& node) noexcept;
  // Unlinks `node` if it is still linked (it must belong to this list); false if it was not.
  bool remove(WaitNode& node) noexcept;

  // Unlinks the oldest waiter into `woken`, to complete with success. The list must not be empty.
  void wake_front(WakeSet& woken) noexcept;
  // Unlinks every waiter into `woken`, oldest first, to complete with success.
  void wake_all(WakeSet& woken) noexcept;

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

}  // namespace rt::detail
