#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sedgeline/level_manifest/level_manifest.h"
#include "sedgeline/memtable/memtable.h"
#include "sedgeline/merge.h"
#include "sedgeline/mvcc_stream.h"
#include "sedgeline/segment/level_reader.h"

namespace sedgeline::range {

using UserBound = Bound<brindle::Slice>;

// The memtable bounds that hold every version of an included bound key and none of an excluded
// one. Bound keys of any length are accepted: they are only compared, never stored.
std::pair<Bound<InternalKey>, Bound<InternalKey>> internal_bounds(const UserBound& lower,
                                                                  const UserBound& upper);

// The bounds of exactly the keys that start with `prefix`: Included(prefix) up to the prefix
// without its trailing 0xFF bytes and its last byte raised by one (excluded); unbounded above
// when the prefix is all 0xFF bytes; the whole tree when it is empty.
std::pair<UserBound, UserBound> prefix_to_range(std::string_view prefix);

// Whether a segment's key range can hold keys between the bounds.
bool overlaps(const KeyRange& range, const UserBound& lower, const UserBound& upper);

// One source of a range read, holding what it reads alive: a memtable's range (with the
// memtable), a segment's range, a disjoint level's reader or the chain of all levels of a wholly
// disjoint tree. Unless it reads a transaction's own writes, it passes only the versions below
// the read seqno.
class TreeSource : public NextFromFill<TreeSource> {
 public:
  static TreeSource memtable(std::shared_ptr<const memtable::Memtable> m,
                             const std::pair<Bound<InternalKey>, Bound<InternalKey>>& bounds,
                             std::optional<SeqNo> visible_below);
  static TreeSource segment(segment::range::Range r, SeqNo visible_below);
  static TreeSource level(segment::level_reader::LevelReader r, SeqNo visible_below);
  static TreeSource levels(multi_reader::MultiReader r, SeqNo visible_below);

  void fill_front(std::optional<Item>& out) { step<true>(out); }
  void fill_back(std::optional<Item>& out) { step<false>(out); }
  void prefetch_front() {
    std::visit([](auto& s) { prefetch<true>(s); }, kind_);
  }
  void prefetch_back() {
    std::visit([](auto& s) { prefetch<false>(s); }, kind_);
  }

 private:
  struct MemtableRange : NextFromFill<MemtableRange> {
    std::shared_ptr<const memtable::Memtable> memtable;  // the range points into it
    memtable::Memtable::Range range;
    MemtableRange(std::shared_ptr<const memtable::Memtable> m, memtable::Memtable::Range r)
        : memtable(std::move(m)), range(std::move(r)) {}
    void fill_front(std::optional<Item>& out) {
      if (auto v = range.next()) out.emplace(std::move(*v));
    }
    void fill_back(std::optional<Item>& out) {
      if (auto v = range.next_back()) out.emplace(std::move(*v));
    }
  };
  using Kind = std::variant<MemtableRange, segment::range::Range,
                            segment::level_reader::LevelReader, multi_reader::MultiReader>;

  template <class K>
  TreeSource(K&& kind, std::optional<SeqNo> visible_below)
      : kind_(std::forward<K>(kind)),
        visible_below_(visible_below.value_or(0)),
        filtered_(visible_below.has_value()) {}

  template <bool FRONT>
  void step(std::optional<Item>& out) {
    for (;;) {
      std::visit([&](auto& s) { fill_from<FRONT>(s, out); }, kind_);
      if (!out || !filtered_ || !out->has_value() || (*out)->key.seqno < visible_below_) return;
      out.reset();
    }
  }

  Kind kind_;
  SeqNo visible_below_;
  bool filtered_;
};

// The memtables a range read merges, oldest first: the sealed ones, the active one, and the
// optional extra memtable of a write transaction (read without a seqno filter).
struct Memtables {
  std::vector<std::shared_ptr<const memtable::Memtable>> sealed;
  std::shared_ptr<const memtable::Memtable> active;
  std::shared_ptr<const memtable::Memtable> extra;
};

// A range read: the newest version below the read seqno of every user key between two bounds,
// from either end, leaving out keys whose newest visible version is a tombstone. Yields entries
// (values only) and errors; it does not stop by itself after an error.
//
// It holds no lock of the tree: its sources keep the memtables, levels and segments they read
// alive by reference count, so an open iterator neither blocks nor is disturbed by writes,
// rotations, flushes and compactions of its tree, and can be moved to and used on any thread
// (one at a time).
class TreeIter {
 public:
  // Builds the pipeline over the levels of `manifest` (whose lock the caller holds) and the
  // memtables.
  static TreeIter create_range(const level_manifest::LevelManifest& manifest, Memtables memtables,
                               const UserBound& lower, const UserBound& upper, SeqNo seqno);

  std::optional<Item> next() { return step<true>(); }
  std::optional<Item> next_back() { return step<false>(); }

 private:
  explicit TreeIter(std::vector<TreeSource> sources) : stream_(merge::Merger(std::move(sources))) {}

  // Steps fill a slot kept for them and move the item out of it: an empty optional of an item,
  // made afresh for every step, would have its whole storage cleared first.
  template <bool FRONT>
  std::optional<Item> step() {
    for (;;) {
      if constexpr (FRONT) {
        stream_.fill_front(slot_);
      } else {
        stream_.fill_back(slot_);
      }
      if (!slot_) return std::nullopt;
      if (!slot_->has_value() || !(*slot_)->is_tombstone()) return take_slot();
      slot_.reset();
    }
  }
  std::optional<Item> take_slot() {
    std::optional<Item> item(std::move(slot_));
    slot_.reset();
    return item;
  }

  mvcc_stream::MvccStream<merge::Merger<TreeSource>> stream_;
  std::optional<Item> slot_;
};

}  // namespace sedgeline::range
