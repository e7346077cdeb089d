#pragma once

#include <deque>
#include <optional>

#include "brindle/sync/annotated.h"
#include "tundle/partition/handle.h"
#include "tundle/sync.h"

namespace tundle::compaction::manager {

// Partitions waiting for a compaction, first in first out; one semaphore permit per entry. A
// partition may be queued several times.
class CompactionManager {
 public:
  void notify(partition::PartitionHandle partition);
  // Waits for a permit (one per queued entry, or one released to wake a stopping thread).
  void wait_for_work() { semaphore_.acquire(); }
  // Wakes `n` waiting threads without queuing anything.
  void wake(std::uint64_t n) { semaphore_.release(n); }
  std::optional<partition::PartitionHandle> pop();
  std::size_t len() const;
  void clear();

 private:
  mutable brindle::sync::Mutex mutex_;
  std::deque<partition::PartitionHandle> queue_ BRINDLE_GUARDED_BY(mutex_);
  sync::Semaphore semaphore_;
};

}  // namespace tundle::compaction::manager
