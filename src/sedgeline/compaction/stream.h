#pragma once

#include <concepts>
#include <optional>

#include "sedgeline/double_ended.h"
#include "sedgeline/memtable/memtable.h"

namespace sedgeline::compaction::stream {

// A forward source of items in internal key order.
template <class S>
concept ForwardSource = requires(S s) {
  { s.next() } -> std::same_as<std::optional<Item>>;
};

// Every entry of a sealed memtable, in internal key order: what a flush streams.
struct MemtableItems {
  memtable::Memtable::Iter iter;
  std::optional<Item> next() {
    auto v = iter.next();
    if (!v) return std::nullopt;
    return Item(std::move(*v));
  }
};

// The filter through which every entry passes on its way into a new segment: drops the versions
// that no reader can see any more. `seqno_threshold` (T) is the database's promise that every
// open snapshot reads at a seqno above T, that is, sees at least every version below T + 1.
//
// Per user key, newest first: every version at or above T stays, and so does the newest version
// below T, which is what a snapshot just above T reads; older ones go. A weak tombstone below T
// cancels the value directly under it (also below T): both go, with everything older. Nothing
// else is dropped because it is a tombstone.
//
// One entry of look-ahead, no buffering; errors of the source pass through where they are met,
// and the entry being considered then is dropped.
template <ForwardSource S>
class CompactionStream {
 public:
  CompactionStream(S source, SeqNo seqno_threshold)
      : source_(std::move(source)), threshold_(seqno_threshold) {}

  std::optional<Item> next() {
    for (;;) {
      std::optional<Item> head = take();
      if (!head || !head->has_value()) return head;
      const InternalValue& entry = **head;
      if (entry.key.seqno >= threshold_) return head;

      // The newest version below T: older versions of the key go.
      Item* peeked = peek();
      if (peeked != nullptr && !peeked->has_value()) return take();
      bool cancels = entry.key.value_type == ValueType::WeakTombstone && peeked != nullptr &&
                     (*peeked)->key.value_type == ValueType::Value &&
                     key::same_user_key((*peeked)->key.user_key.view(), entry.key.user_key.view());
      if (auto error = drain_key(entry.key.user_key.view())) return error;
      if (!cancels) return head;
    }
  }

 private:
  Item* peek() {
    if (!lookahead_ && !ended_) {
      if (auto item = source_.next()) {
        lookahead_.emplace(std::move(*item));
      } else {
        ended_ = true;
      }
    }
    return lookahead_ ? &*lookahead_ : nullptr;
  }

  std::optional<Item> take() {
    if (peek() == nullptr) return std::nullopt;
    std::optional<Item> item = std::move(lookahead_);
    lookahead_.reset();
    return item;
  }

  // Drops the following entries of `key`; an error of the source comes back instead.
  std::optional<Item> drain_key(std::string_view key) {
    for (;;) {
      Item* peeked = peek();
      if (peeked == nullptr) return std::nullopt;
      if (!peeked->has_value()) return take();
      if (!key::same_user_key((*peeked)->key.user_key.view(), key)) return std::nullopt;
      lookahead_.reset();
    }
  }

  S source_;
  SeqNo threshold_;
  std::optional<Item> lookahead_;
  bool ended_ = false;
};

}  // namespace sedgeline::compaction::stream
