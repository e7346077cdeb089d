/*
 * Moves waiters from a doubly linked FIFO into a singly linked batch, then calls each node's
 * deliver function in the order added. Both chains run through the nodes themselves, so nothing
 * here allocates, and a node can be in only one of them at a time.
 */
#include "rt/detail/wait_list.h"

namespace rt::detail {

void WakeSet::add(WaitNode& node, bool aborted) noexcept {
  node.aborted_ = aborted;
  node.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &node;
  } else {
    head_ = &node;
  }
  tail_ = &node;
}

void WakeSet::deliver() noexcept {
  WaitNode* node = head_;
  head_ = tail_ = nullptr;
  while (node != nullptr) {
    // Read the link first: once delivered, the node may be freed on another thread.
    WaitNode* next = node->next_;
    node->deliver_(node);
    node = next;
  }
}

void WaitList::push_back(WaitNode& node) noexcept {
  node.prev_ = tail_;
  node.next_ = nullptr;
  node.linked_ = true;
  if (tail_ != nullptr) {
    tail_->next_ = &node;
  } else {
    head_ = &node;
  }
  tail_ = &node;
}

bool WaitList::remove(WaitNode& node) noexcept {
  // A waker and a cancellation may both want this node; the first to unlink it wins, and the other
  // gets false.
  if (!node.linked_) return false;
  if (node.prev_ != nullptr) {
    node.prev_->next_ = node.next_;
  } else {
    head_ = node.next_;
  }
  if (node.next_ != nullptr) {
    node.next_->prev_ = node.prev_;
  } else {
    tail_ = node.prev_;
  }
  node.prev_ = node.next_ = nullptr;
  node.linked_ = false;
  return true;
}

void WaitList::wake_front(WakeSet& woken) noexcept {
  WaitNode& node = *head_;
  // Unlink before adding: the wake set reuses next_, which would cut off the waiters behind.
  remove(node);
  woken.add(node, false);
}

void WaitList::wake_all(WakeSet& woken) noexcept {
  while (head_ != nullptr) wake_front(woken);
}

}  // namespace rt::detail
