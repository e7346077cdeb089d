#include "tundle/compaction/manager.h"

namespace tundle::compaction::manager {

void CompactionManager::notify(partition::PartitionHandle partition) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(partition));
  semaphore_.release();
}

std::optional<partition::PartitionHandle> CompactionManager::pop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  auto p = std::move(queue_.front());
  queue_.pop_front();
  return p;
}

std::size_t CompactionManager::len() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void CompactionManager::clear() {
  std::deque<partition::PartitionHandle> gone;
  std::lock_guard lock(mutex_);
  gone.swap(queue_);
}

}  // namespace tundle::compaction::manager
