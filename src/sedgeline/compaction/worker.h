#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sedgeline/compaction/compaction.h"
#include "sedgeline/tree/inner.h"

namespace sedgeline::compaction::worker {

// What one compaction step works with: shared handles of the tree's state, not the tree, so a
// merge that outlives the tree's last handle sees the stop signal and gives up.
struct Options {
  std::uint64_t tree_id = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> segment_id_counter;
  config::Config config;
  // The level manifest, the memtables and their locks.
  std::shared_ptr<tree::inner::TreeInner> tree;
  std::shared_ptr<const CompactionStrategy> strategy;
  std::shared_ptr<std::atomic<bool>> stop_signal;
  // Versions below it that no snapshot reads may go (compaction/stream.h).
  SeqNo seqno_threshold = 0;
};

// Asks the strategy under the level manifest's write lock and carries out its choice:
// - Move: puts whole segments into another level; rewrites only the levels file, all under the
//   manifest's lock.
// - Drop: removes segments from the levels; their files are deleted when their last reader lets
//   go.
// - Merge: hides its inputs from other compactions, releases the lock, merges them through the
//   compaction stream into new segments, and swaps outputs for inputs in one change of the
//   levels. Into the last level, a tombstone is left out only when nothing it shadows can
//   survive: it lies below the threshold, it is the last version of its key in the merge, and no
//   segment outside the merge nor any memtable can hold an older version of its key. On a
//   failure, or when the tree's stop signal is set (tested every 100000 entries), the inputs are
//   shown again, the partial outputs deleted and the levels left as they were; outputs that a
//   levels file on disk may name after a failed swap (LevelManifest::may_be_listed) stay.
// The levels file is written once per move, drop or merge. Levels left unsettled by a failed
// write are compacted no more: the step returns their cause.
Result<void> do_compaction(const Options& options);

}  // namespace sedgeline::compaction::worker
