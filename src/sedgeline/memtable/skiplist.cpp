#include "sedgeline/memtable/skiplist.h"

#include <new>
#include <random>

namespace sedgeline::memtable {

SkipList::SkipList() : head_(new_node({}, 0, MAX_HEIGHT, nullptr)) {}

SkipList::~SkipList() {
  Node* n = head_;
  while (n != nullptr) {
    Node* next = n->next_at(0);
    delete n->payload.load(std::memory_order_relaxed);
    free_node(n);
    n = next;
  }
  Payload* p = retired_.load(std::memory_order_acquire);
  while (p != nullptr) {
    Payload* next = p->retired_next;
    delete p;
    p = next;
  }
}

SkipList::Node* SkipList::new_node(brindle::Slice key, SeqNo seqno, int height, Payload* payload) {
  std::size_t bytes = sizeof(Node) + sizeof(std::atomic<Node*>) * static_cast<std::size_t>(height);
  void* mem = ::operator new(bytes);
  auto* links = reinterpret_cast<std::atomic<Node*>*>(static_cast<char*>(mem) + sizeof(Node));
  for (int i = 0; i < height; ++i) new (&links[i]) std::atomic<Node*>(nullptr);
  return new (mem) Node{std::move(key), seqno, {payload}, height, links};
}

void SkipList::free_node(Node* n) {
  for (int i = 0; i < n->height; ++i) n->next[i].~atomic();
  n->~Node();
  ::operator delete(static_cast<void*>(n));
}

int SkipList::random_height() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  int h = 1;
  while (h < MAX_HEIGHT && (rng() & 3) == 0) ++h;
  return h;
}

void SkipList::find_at_level(std::string_view key, SeqNo seqno, int level, Node* start, Node** prev,
                             Node** next) {
  Node* x = start;
  for (;;) {
    Node* n = x->next_at(level);
    if (n == nullptr || compare(n, key, seqno) >= 0) {
      *prev = x;
      *next = n;
      return;
    }
    x = n;
  }
}

void SkipList::retire(Payload* p) {
  Payload* head = retired_.load(std::memory_order_relaxed);
  do {
    p->retired_next = head;
  } while (!retired_.compare_exchange_weak(head, p, std::memory_order_release,
                                           std::memory_order_relaxed));
}

void SkipList::insert(brindle::Slice user_key, SeqNo seqno, ValueType type, brindle::Slice value) {
  auto* payload = new Payload{type, std::move(value)};
  std::string_view key = user_key.view();

  Node* prev[MAX_HEIGHT];
  Node* next[MAX_HEIGHT];
  Node* x = head_;
  for (int level = MAX_HEIGHT - 1; level >= 0; --level) {
    find_at_level(key, seqno, level, x, &prev[level], &next[level]);
    x = prev[level];
  }

  auto replace = [&](Node* existing) {
    retire(existing->payload.exchange(payload, std::memory_order_acq_rel));
  };
  if (next[0] != nullptr && compare(next[0], key, seqno) == 0) {
    replace(next[0]);
    return;
  }

  int height = random_height();
  int max = max_height_.load(std::memory_order_relaxed);
  while (height > max && !max_height_.compare_exchange_weak(max, height)) {
  }

  Node* node = new_node(std::move(user_key), seqno, height, payload);
  key = node->key();
  for (int level = 0; level < height; ++level) {
    for (;;) {
      node->next[level].store(next[level], std::memory_order_relaxed);
      if (prev[level]->next[level].compare_exchange_strong(
              next[level], node, std::memory_order_release, std::memory_order_relaxed)) {
        break;
      }
      find_at_level(key, seqno, level, prev[level], &prev[level], &next[level]);
      if (level == 0 && next[0] != nullptr && compare(next[0], key, seqno) == 0) {
        // Another writer linked the same (user key, seqno) first: ours was never visible.
        node->payload.store(nullptr, std::memory_order_relaxed);
        free_node(node);
        replace(next[0]);
        return;
      }
    }
  }
}

void SkipList::descend(std::string_view key, SeqNo seqno, Node** prev, Node** next) const {
  Node* x = head_;
  *next = nullptr;
  for (int level = max_height_.load(std::memory_order_acquire) - 1; level >= 0; --level) {
    find_at_level(key, seqno, level, x, prev, next);
    x = *prev;
  }
}

SkipList::Node* SkipList::seek_ge(std::string_view key, SeqNo seqno) const {
  Node* prev = head_;
  Node* next = nullptr;
  descend(key, seqno, &prev, &next);
  return next;
}

SkipList::Node* SkipList::seek_lt(std::string_view key, SeqNo seqno) const {
  Node* prev = head_;
  Node* next = nullptr;
  descend(key, seqno, &prev, &next);
  return prev == head_ ? nullptr : prev;
}

SkipList::Node* SkipList::last() const {
  Node* x = head_;
  for (int level = max_height_.load(std::memory_order_acquire) - 1; level >= 0; --level) {
    for (Node* n = x->next_at(level); n != nullptr; n = x->next_at(level)) x = n;
  }
  return x == head_ ? nullptr : x;
}

}  // namespace sedgeline::memtable
