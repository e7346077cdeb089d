#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "sedgeline/bound.h"
#include "sedgeline/memtable/skiplist.h"
#include "sedgeline/value.h"

namespace sedgeline::memtable {

// The in-memory sorted table that takes every write before it reaches disk. Safe for any number
// of concurrent inserts, lookups and iterators without a lock; never shrunk, dropped whole.
class Memtable {
 public:
  Memtable() = default;
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  // Returns (item size, new approximate size). An equal (user key, seqno) is replaced.
  std::pair<std::uint32_t, std::uint32_t> insert(const InternalValue& entry);

  // The newest version of the key with a seqno below the bound (any, without one), tombstones
  // included.
  std::optional<InternalValue> get(std::string_view key, std::optional<SeqNo> bound) const;

  // The highest and the lowest seqno ever inserted, absent while empty. Kept as entries go in:
  // a sealed memtable's highest seqno is asked for under the journal's writer lock, where a walk
  // of its whole list held every commit for tens of milliseconds.
  std::optional<SeqNo> get_highest_seqno() const {
    SeqNo s = highest_seqno_.load(std::memory_order_acquire);
    if (s == 0 && is_empty()) return std::nullopt;
    return s;
  }
  std::optional<SeqNo> get_lowest_seqno() const {
    SeqNo s = lowest_seqno_.load(std::memory_order_acquire);
    if (s == MAX_SEQNO && is_empty()) return std::nullopt;
    return s;
  }
  std::uint32_t size() const { return approximate_size_.load(); }
  bool is_empty() const { return items_.first() == nullptr; }

  // Forward walk over every entry in internal key order.
  class Iter {
   public:
    std::optional<InternalValue> next();

   private:
    friend class Memtable;
    explicit Iter(const SkipList::Node* n) : node_(n) {}
    const SkipList::Node* node_;
  };
  Iter iter() const { return Iter(items_.first()); }

  // Double-ended walk over the entries between two internal-key bounds. The two ends meet on
  // a node that both can reach, so every entry is yielded once; entries inserted meanwhile
  // may or may not be seen.
  class Range {
   public:
    std::optional<InternalValue> next();
    std::optional<InternalValue> next_back();

   private:
    friend class Memtable;
    Range(const Memtable* m, Bound<InternalKey> lo, Bound<InternalKey> hi)
        : memtable_(m), lower_(std::move(lo)), upper_(std::move(hi)) {}
    void init();

    const Memtable* memtable_;
    Bound<InternalKey> lower_;
    Bound<InternalKey> upper_;
    const SkipList::Node* front_ = nullptr;
    const SkipList::Node* back_ = nullptr;
    bool initialized_ = false;
    bool done_ = false;
  };
  Range range(Bound<InternalKey> lower, Bound<InternalKey> upper) const {
    return Range(this, std::move(lower), std::move(upper));
  }

  static InternalValue entry_of(const SkipList::Node* n);

 private:
  SkipList items_;
  std::atomic<std::uint32_t> approximate_size_{0};
  std::atomic<SeqNo> highest_seqno_{0};
  std::atomic<SeqNo> lowest_seqno_{MAX_SEQNO};
};

}  // namespace sedgeline::memtable
