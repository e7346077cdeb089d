/*
 * A locked queue paired with a semaphore: notify adds an entry and a permit, and a worker takes
 * the permit before it calls pop.
 */
#include "tundle/compaction/manager.h"

namespace tundle::compaction::manager {

void CompactionManager::notify(partition::PartitionHandle partition) {
  brindle::sync::MutexLock lock(mutex_);
  queue_.push_back(std::move(partition));
  semaphore_.release();
}

std::optional<partition::PartitionHandle> CompactionManager::pop() {
  brindle::sync::MutexLock lock(mutex_);
  // A permit may have no entry behind it, after wake or clear.
  if (queue_.empty()) return std::nullopt;
  auto p = std::move(queue_.front());
  queue_.pop_front();
  return p;
}

std::size_t CompactionManager::len() const {
  brindle::sync::MutexLock lock(mutex_);
  return queue_.size();
}

void CompactionManager::clear() {
  // Declared before the lock, so the handles are destroyed after the mutex is released.
  std::deque<partition::PartitionHandle> gone;
  brindle::sync::MutexLock lock(mutex_);
  gone.swap(queue_);
}

}  // namespace tundle::compaction::manager
