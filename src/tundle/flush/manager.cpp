/*
 * Queues sealed memtables per partition from sealing until registration: collecting copies shared
 * pointers and leaves the queues as they are, so a failed flush loses nothing, and removal by id
 * ends a task's stay.
 */
#include "tundle/flush/manager.h"

#include <algorithm>

namespace tundle::flush::manager {

void FlushManager::enqueue_task(const std::string& partition_name, std::shared_ptr<Task> task) {
  queues_[partition_name].push_back(std::move(task));
}

std::set<std::string, std::less<>> FlushManager::get_partitions_with_tasks() const {
  std::set<std::string, std::less<>> out;
  for (const auto& [name, list] : queues_) {
    if (!list.empty()) out.insert(name);
  }
  return out;
}

std::uint64_t FlushManager::queued_size() const {
  std::uint64_t total = 0;
  for (const auto& [name, list] : queues_) {
    for (const auto& task : list) total += task->sealed_memtable->size();
  }
  return total;
}

std::size_t FlushManager::task_count() const {
  std::size_t n = 0;
  for (const auto& [name, list] : queues_) n += list.size();
  return n;
}

std::map<std::string, TaskList, std::less<>> FlushManager::collect_tasks(
    std::uint64_t limit) const {
  std::map<std::string, TaskList, std::less<>> out;
  std::uint64_t collected = 0;
  for (const auto& [name, list] : queues_) {
    for (const auto& task : list) {
      // The limit spans all partitions: queues of 2 and 5 tasks with limit 3 give 2 and 1, and
      // limit 0 gives an empty map.
      if (collected == limit) return out;
      // The entry is made only with a task to put in it, since run_multi_flush is fatal on an
      // empty list.
      out[name].push_back(task);
      ++collected;
    }
  }
  return out;
}

void FlushManager::remove_tasks(const std::string& partition_name,
                                std::span<const std::uint64_t> ids) {
  auto it = queues_.find(partition_name);
  if (it == queues_.end()) return;
  // Matched by id, not position; unknown ids are ignored and the remaining tasks keep their order.
  std::erase_if(it->second, [&](const std::shared_ptr<Task>& t) {
    return std::find(ids.begin(), ids.end(), t->id) != ids.end();
  });
  if (it->second.empty()) queues_.erase(it);
}

}  // namespace tundle::flush::manager
