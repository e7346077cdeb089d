#include "sedgeline/memtable/skiplist.h"

#include <new>
#include <random>

namespace sedgeline::memtable {

SkipList::SkipList() : head_(new_node({}, 0, MAX_HEIGHT, ValueType::Value, {})) {}

SkipList::~SkipList() {
  // Replaced payloads first: some of them live inside nodes.
  Payload* p = retired_.load(std::memory_order_acquire);
  while (p != nullptr) {
    Payload* next = p->retired_next;
    if (p->inline_in_node) {
      p->value = brindle::Slice();
    } else {
      delete p;
    }
    p = next;
  }
  Node* n = head_;
  while (n != nullptr) {
    Node* next = n->next_at(0);
    Payload* current = n->payload.load(std::memory_order_relaxed);
    if (current != &n->first) delete current;
    free_node(n);
    n = next;
  }
}

SkipList::Node* SkipList::new_node(std::string_view key, SeqNo seqno, int height, ValueType type,
                                   brindle::Slice value) {
  std::size_t links = sizeof(std::atomic<Node*>) * static_cast<std::size_t>(height);
  brindle::Slice block = brindle::Slice::with_size(sizeof(Node) + links + key.size());
  char* mem = block.mutable_data();
  auto* n = new (mem) Node{seqno,  {nullptr}, static_cast<std::uint32_t>(key.size()),
                           height, {},        Payload{type, std::move(value), nullptr, true}};
  n->payload.store(&n->first, std::memory_order_relaxed);
  for (int i = 0; i < height; ++i) new (&n->links()[i]) std::atomic<Node*>(nullptr);
  if (!key.empty()) std::memcpy(const_cast<char*>(n->key_data()), key.data(), key.size());
  n->block = std::move(block);
  return n;
}

void SkipList::free_node(Node* n) {
  // The first payload lives in the node; a replaced one stays valid until the list is freed.
  if (n->payload.load(std::memory_order_relaxed) == &n->first) n->first.~Payload();
  brindle::Slice block = std::move(n->block);  // the node's memory goes with the last holder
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

void SkipList::insert(std::string_view key, SeqNo seqno, ValueType type, brindle::Slice value) {
  Node* prev[MAX_HEIGHT];
  Node* next[MAX_HEIGHT];
  Node* x = head_;
  for (int level = MAX_HEIGHT - 1; level >= 0; --level) {
    find_at_level(key, seqno, level, x, &prev[level], &next[level]);
    x = prev[level];
  }

  auto replace = [&](Node* existing, Payload* payload) {
    retire(existing->payload.exchange(payload, std::memory_order_acq_rel));
  };
  if (next[0] != nullptr && compare(next[0], key, seqno) == 0) {
    replace(next[0], new Payload{type, std::move(value), nullptr, false});
    return;
  }

  int height = random_height();
  int max = max_height_.load(std::memory_order_relaxed);
  while (height > max && !max_height_.compare_exchange_weak(max, height)) {
  }

  Node* node = new_node(key, seqno, height, type, std::move(value));
  key = node->key();
  for (int level = 0; level < height; ++level) {
    for (;;) {
      node->links()[level].store(next[level], std::memory_order_relaxed);
      if (prev[level]->links()[level].compare_exchange_strong(
              next[level], node, std::memory_order_release, std::memory_order_relaxed)) {
        break;
      }
      find_at_level(key, seqno, level, prev[level], &prev[level], &next[level]);
      if (level == 0 && next[0] != nullptr && compare(next[0], key, seqno) == 0) {
        // Another writer linked the same (user key, seqno) first: ours was never visible.
        auto* payload = new Payload{node->first.type, node->first.value, nullptr, false};
        free_node(node);
        replace(next[0], payload);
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
