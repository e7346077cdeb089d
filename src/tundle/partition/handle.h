#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindle/slice/slice_arc.h"
#include "sedgeline/value_type.h"
#include "tundle/error.h"

namespace sedgeline::tree {
class Tree;
}
namespace sedgeline::any_tree {
struct AnyTree;
}

namespace tundle::tracked_snapshot {
struct TrackedSnapshot;
}

namespace tundle::partition {

struct PartitionHandleInner;

// A shared handle to one partition record; copies share it.
class PartitionHandle {
 public:
  PartitionHandle() = default;
  explicit PartitionHandle(std::shared_ptr<PartitionHandleInner> inner)
      : inner_(std::move(inner)) {}

  const std::string& name() const;
  // The standard tree, or a blob tree's index: memtables, levels, compaction.
  const sedgeline::tree::Tree& tree() const;
  // The tree with its kind, for what differs between the kinds: values in memtables, reads,
  // flushes.
  const sedgeline::any_tree::AnyTree& any_tree() const;
  PartitionHandleInner& inner() const { return *inner_; }
  bool is_deleted() const;

  // The seqno up to which the partition's writes are on disk (or were dropped from it by
  // compaction): the highest seqno of its segments, or the highest one it ever persisted when
  // that is higher. Absent when nothing was ever flushed.
  std::optional<sedgeline::SeqNo> flushed_seqno() const;

  // The value of the newest version of `key` visible below `seqno`; absent when there is none
  // or it is a tombstone.
  Result<std::optional<brindle::Slice>> get(std::string_view key, sedgeline::SeqNo seqno) const;

  // Seals the active memtable, starts a new journal and queues the memtable for flushing. False
  // when the active memtable was empty. An error is the new journal's: the memtable is sealed and
  // queued all the same, and the rotation is tried again later (upkeep.h).
  Result<bool> rotate_memtable() const;

  // A read view of the partition at `instant`, registered in the snapshot tracker.
  tracked_snapshot::TrackedSnapshot snapshot_at(sedgeline::SeqNo instant) const;

  friend bool operator==(const PartitionHandle& a, const PartitionHandle& b) {
    return a.inner_ == b.inner_;
  }
  std::size_t hash() const { return std::hash<PartitionHandleInner*>{}(inner_.get()); }

 private:
  std::shared_ptr<PartitionHandleInner> inner_;
};

// The 67 characters a partition name is made of: ASCII letters, digits and "_-.#$".
bool is_valid_partition_name(std::string_view name);

}  // namespace tundle::partition

template <>
struct std::hash<tundle::partition::PartitionHandle> {
  std::size_t operator()(const tundle::partition::PartitionHandle& p) const { return p.hash(); }
};
