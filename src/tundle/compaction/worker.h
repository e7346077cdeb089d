#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "sedgeline/compaction/compaction.h"
#include "tundle/keyspace_inner.h"
#include "tundle/partition/options.h"

namespace tundle::compaction::worker {

// The tree's strategy of the kind the partition was created with.
std::shared_ptr<const sedgeline::compaction::CompactionStrategy> make_strategy(
    const partition::options::CompactionStrategy& strategy);

// One compaction of a queued partition. First records how far the partition is flushed: a
// compaction may drop every segment (first in, first out), and the journals and recovery must
// still know that those writes are on disk. When either fails, the pause before the partition is
// compacted again.
std::optional<std::chrono::milliseconds> compact(keyspace::KeyspaceInner& keyspace,
                                                 const partition::PartitionHandle& partition);

// A "compaction" thread: one compaction per queued partition until the keyspace stops. A
// partition whose compaction failed is queued again by the thread that failed, after the pause.
void run_compaction(std::shared_ptr<keyspace::KeyspaceInner> keyspace);

}  // namespace tundle::compaction::worker
