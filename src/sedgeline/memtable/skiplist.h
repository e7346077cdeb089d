#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "brindle/slice/slice_arc.h"
#include "sedgeline/key.h"

namespace sedgeline::memtable {

// Concurrent skip list of versioned entries, ordered as internal keys order. Inserts and reads
// take no lock: a node is linked bottom-up with compare-and-swap, readers follow acquire loads.
// Nodes are never unlinked; the list is freed whole. Replacing the entry of an existing
// (user key, seqno) swaps an immutable payload pointer; the old payload is kept until the list
// is destroyed, so a reader that loaded it keeps a valid view.
class SkipList {
 public:
  static constexpr int MAX_HEIGHT = 12;

  struct Payload {
    ValueType type;
    brindle::Slice value;
    Payload* retired_next = nullptr;
    bool inline_in_node = false;  // a node's first payload, freed with its node
  };

  // One allocation holds the node, its links and its key bytes, so a search compares keys
  // without leaving the node. The allocation is a Slice block: keys handed to readers share it
  // and keep it alive after the list is gone.
  struct Node {
    SeqNo seqno;
    std::atomic<Payload*> payload;
    std::uint32_t key_size;
    int height;
    brindle::Slice block;  // this node's own memory
    Payload first;         // the payload of the first insert

    std::atomic<Node*>* links() const {
      return reinterpret_cast<std::atomic<Node*>*>(const_cast<Node*>(this + 1));
    }
    const char* key_data() const { return reinterpret_cast<const char*>(links() + height); }
    std::string_view key() const { return {key_data(), key_size}; }
    brindle::Slice user_key() const {
      return block.sub(static_cast<std::size_t>(key_data() - block.data()), key_size);
    }
    const Payload* load_payload() const { return payload.load(std::memory_order_acquire); }
    Node* next_at(int level) const { return links()[level].load(std::memory_order_acquire); }
  };

  SkipList();
  ~SkipList();
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // Inserts the entry, or replaces the type and value of an equal (user key, seqno).
  void insert(std::string_view user_key, SeqNo seqno, ValueType type, brindle::Slice value);

  // First node not below (key, seqno), or null.
  Node* seek_ge(std::string_view key, SeqNo seqno) const;
  // Last node below (key, seqno), or null.
  Node* seek_lt(std::string_view key, SeqNo seqno) const;
  Node* first() const { return head_->next_at(0); }
  Node* last() const;
  static Node* next(const Node* n) { return n->next_at(0); }
  Node* prev(const Node* n) const { return seek_lt(n->key(), n->seqno); }

 private:
  static Node* new_node(std::string_view key, SeqNo seqno, int height, ValueType type,
                        brindle::Slice value);
  static void free_node(Node* n);
  static int compare(const Node* n, std::string_view key, SeqNo seqno) {
    return key::compare_internal(n->key(), n->seqno, key, seqno);
  }
  // Walks `level` from `start` to the last node below (key, seqno).
  static void find_at_level(std::string_view key, SeqNo seqno, int level, Node* start, Node** prev,
                            Node** next);
  // The last node below (key, seqno) and the node after it, at level 0.
  void descend(std::string_view key, SeqNo seqno, Node** prev, Node** next) const;
  void retire(Payload* p);
  static int random_height();

  Node* head_;
  std::atomic<int> max_height_{1};
  std::atomic<Payload*> retired_{nullptr};
};

}  // namespace sedgeline::memtable
