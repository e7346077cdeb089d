#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sedgeline/memtable/memtable.h"
#include "tundle/partition/handle.h"

namespace tundle::flush::manager {

// A sealed memtable waiting to be written as the segment with the same id.
struct Task {
  std::uint64_t id = 0;
  std::shared_ptr<sedgeline::memtable::Memtable> sealed_memtable;
  partition::PartitionHandle partition;
};

using TaskList = std::vector<std::shared_ptr<Task>>;

// Per partition, the sealed memtables waiting for a flush, oldest first. A task leaves its queue
// only once its segment is registered. Used under the keyspace's flush manager lock.
class FlushManager {
 public:
  void enqueue_task(const std::string& partition_name, std::shared_ptr<Task> task);

  // The partitions whose queue is not empty.
  std::set<std::string, std::less<>> get_partitions_with_tasks() const;
  // The approximate bytes of every queued memtable.
  std::uint64_t queued_size() const;
  std::size_t task_count() const;

  // Up to `limit` tasks, walking the queues in name order and each from its front; the tasks
  // stay queued.
  std::map<std::string, TaskList, std::less<>> collect_tasks(std::uint64_t limit) const;
  // Removes the tasks with these ids from the partition's queue.
  void remove_tasks(const std::string& partition_name, std::span<const std::uint64_t> ids);

  void clear() { queues_.clear(); }

 private:
  std::map<std::string, TaskList, std::less<>> queues_;
};

}  // namespace tundle::flush::manager
