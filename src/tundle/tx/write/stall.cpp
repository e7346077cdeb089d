#include "tundle/tx/write/stall.h"

#include <optional>
#include <thread>

#include "tundle/partition/partition.h"

namespace tundle::tx::write::stall {

using namespace std::chrono_literals;

void thread_sleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

void run_write_stalls(const tundle::partition::PartitionHandle& partition,
                      tundle::keyspace::KeyspaceInner& ks, const Sleeper& sleep) {
  const auto& tree = partition.tree();
  const auto& config = partition.inner().config;
  const std::uint64_t max_journal = config.max_journaling_size();
  const std::uint64_t max_buffer = config.max_write_buffer_size();
  auto level0_crowded = [&](std::size_t min, std::size_t max) -> std::optional<std::size_t> {
    std::size_t l = tree.first_level_segment_count();
    if (l < min || l > max || tree.is_first_level_disjoint()) return std::nullopt;
    return l;
  };

  if (tree.active_memtable_size() > partition.inner().options.max_memtable_size) {
    // A failed rotation leaves the memtable sealed and queued, and the journal growing: it is
    // tried again later (upkeep.h), and meanwhile the journals' budget holds the writer here.
    (void)partition.rotate_memtable();
    auto journal_size = [&] { return ks.journal_size(); };
    std::uint64_t j = journal_size();
    while (j > max_journal) {
      sleep(100ms);
      j = journal_size();
    }
    if (static_cast<double>(j) > 0.9 * static_cast<double>(max_journal)) sleep(500ms);
    while (level0_crowded(32, SIZE_MAX)) {
      ks.compaction_manager().notify(partition);
      sleep(10ms);
    }
  }

  if (auto l = level0_crowded(20, 31)) {
    ks.compaction_manager().notify(partition);
    sleep(L0_DELAY[*l - 20]);
  }

  std::uint64_t w = ks.write_buffer_size().load();
  if (w > max_buffer) {
    do {
      sleep(10ms);
      w = ks.write_buffer_size().load();
    } while (w >= max_buffer);
  }
  if (static_cast<double>(w) > 0.9 * static_cast<double>(max_buffer)) sleep(100ms);
}

}  // namespace tundle::tx::write::stall
