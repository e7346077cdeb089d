#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "sedgeline/blob_tree/blob_tree.h"
#include "sedgeline/tree/tree.h"

namespace sedgeline::any_tree {

// A range read of either kind of tree.
class AnyIter {
 public:
  AnyIter(range::TreeIter it) : kind_(std::move(it)) {}
  AnyIter(blob_tree::BlobIter it) : kind_(std::move(it)) {}
  std::optional<Item> next() {
    return std::visit([](auto& it) { return it.next(); }, kind_);
  }
  std::optional<Item> next_back() {
    return std::visit([](auto& it) { return it.next_back(); }, kind_);
  }

 private:
  std::variant<range::TreeIter, blob_tree::BlobIter> kind_;
};

// What the database holds per partition: a standard tree or a blob tree. The operations that
// differ between the two are dispatched here; every other one acts on `index_tree()`, which is
// the standard tree itself or the blob tree's index.
struct AnyTree {
  std::variant<tree::Tree, blob_tree::BlobTree> kind;

  AnyTree(tree::Tree t) : kind(std::move(t)) {}
  AnyTree(blob_tree::BlobTree t) : kind(std::move(t)) {}

  bool is_blob() const { return std::holds_alternative<blob_tree::BlobTree>(kind); }
  const tree::Tree& index_tree() const {
    if (const auto* blob = std::get_if<blob_tree::BlobTree>(&kind)) return blob->index();
    return std::get<tree::Tree>(kind);
  }

  // A user value as this tree's memtables hold it: as it is, or a blob tree's inline record.
  // For writes that go to the active memtable directly.
  brindle::Slice memtable_value(brindle::Slice user_value) const {
    if (!is_blob()) return user_value;
    return blob_tree::value::encode_inline(user_value);
  }
  void insert(brindle::Slice key, brindle::Slice value, SeqNo seqno) const {
    std::visit([&](const auto& t) { t.insert(std::move(key), std::move(value), seqno); }, kind);
  }
  Result<std::optional<segment::Segment>> flush_memtable(
      std::uint64_t segment_id, const memtable::Memtable& memtable, SeqNo seqno_threshold,
      std::atomic<std::uint64_t>* progress = nullptr) const {
    return std::visit(
        [&](const auto& t) {
          return t.flush_memtable(segment_id, memtable, seqno_threshold, progress);
        },
        kind);
  }
  Result<void> register_segments(std::vector<segment::Segment> segments,
                                 std::span<const tree::inner::MemtableId> flushed_ids) const {
    return std::visit(
        [&](const auto& t) { return t.register_segments(std::move(segments), flushed_ids); }, kind);
  }

  // Range reads with user values, as the standard tree's create_internal_range and
  // create_prefix give them.
  AnyIter create_range(const range::UserBound& lower, const range::UserBound& upper, SeqNo seqno,
                       std::shared_ptr<const memtable::Memtable> extra = nullptr) const {
    if (const auto* blob = std::get_if<blob_tree::BlobTree>(&kind)) {
      return blob_tree::BlobIter(
          blob->index().create_internal_range(lower, upper, seqno, std::move(extra)),
          blob->blobs());
    }
    return std::get<tree::Tree>(kind).create_internal_range(lower, upper, seqno, std::move(extra));
  }
  AnyIter create_prefix(std::string_view prefix, SeqNo seqno) const {
    if (const auto* blob = std::get_if<blob_tree::BlobTree>(&kind)) {
      return blob->prefix_with_seqno(prefix, seqno);
    }
    return std::get<tree::Tree>(kind).create_prefix(prefix, seqno);
  }
};

}  // namespace sedgeline::any_tree
