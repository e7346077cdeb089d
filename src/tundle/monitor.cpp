#include "tundle/monitor.h"

#include <algorithm>

#include "tundle/fatal.h"
#include "tundle/partition/partition.h"

namespace tundle::monitor {

bool Monitor::pass() {
  ks_->snapshot_tracker()->pull_up(WATERMARK_LAG);

  const auto& config = ks_->config();
  const double journal_trigger = 0.5 * static_cast<double>(config.max_journaling_size());
  const std::uint64_t journal_size = ks_->read_journal_manager()->disk_space();
  bool progress = false;
  if (static_cast<double>(journal_size) > journal_trigger) progress = reduce_journal();

  const std::uint64_t write_buffer = ks_->write_buffer_size().load();
  const std::uint64_t queued = ks_->read_flush_manager()->queued_size();
  const std::uint64_t unqueued = queued > write_buffer ? 0 : write_buffer - queued;
  if (journal_size < config.max_journaling_size() &&
      static_cast<double>(unqueued) > 0.5 * static_cast<double>(config.max_write_buffer_size())) {
    progress = reduce_write_buffer() || progress;
  }
  return progress;
}

// Seals the memtables that keep the oldest sealed journal alive, and queues every one of them
// for flushing.
bool Monitor::reduce_journal() {
  auto writer = ks_->journal().get_writer();
  auto journal_manager = ks_->lock_journal_manager();

  struct Sealed {
    partition::PartitionHandle partition;
    sedgeline::SeqNo lsn;
    std::uint64_t id;
    std::shared_ptr<sedgeline::memtable::Memtable> memtable;
  };
  std::vector<Sealed> sealed;
  if (!journal_manager->items().empty()) {
    for (const auto& w : journal_manager->items().front().watermarks) {
      auto flushed = w.partition.flushed_seqno();
      if (flushed && *flushed >= w.lsn) continue;
      auto rotated = w.partition.tree().rotate_memtable();
      if (!rotated) continue;
      auto highest = rotated->second->get_highest_seqno();
      if (!highest) fatal("memtable should not be empty");
      sealed.push_back({w.partition, *highest, rotated->first, std::move(rotated->second)});
    }
  }

  auto maintain = [&] {
    std::uint64_t before = journal_manager->disk_space();
    if (auto r = journal_manager->maintenance(); !r) {
      ks_->errors().report(background::Work::JournalMaintenance, r.error().to_string());
    }
    return journal_manager->disk_space() < before;
  };
  if (sealed.empty()) {
    ks_->flush_semaphore().release();
    return maintain();
  }

  auto with_tasks = ks_->read_flush_manager()->get_partitions_with_tasks();
  bool all_queued = std::all_of(sealed.begin(), sealed.end(), [&](const Sealed& s) {
    return with_tasks.contains(s.partition.name());
  });
  if (!all_queued) {
    std::vector<journal::manager::EvictionWatermark> watermarks;
    for (const auto& s : sealed) watermarks.push_back({s.partition, s.lsn});
    if (auto r = journal_manager->rotate_journal(*writer, std::move(watermarks)); !r) {
      ks_->errors().report(background::Work::JournalRotation, r.error().to_string());
    }
  }
  // Whether or not a new journal began, the sealed memtables are flushed: their writes are in a
  // journal that maintenance deletes only once they are on disk.
  {
    auto flush_manager = ks_->lock_flush_manager();
    for (auto& s : sealed) {
      flush_manager->enqueue_task(
          s.partition.name(), std::make_shared<flush::manager::Task>(
                                  flush::manager::Task{s.id, std::move(s.memtable), s.partition}));
    }
  }
  ks_->flush_semaphore().release();
  if (all_queued) maintain();
  return true;
}

// Seals the largest active memtable that is not already waiting for a flush.
bool Monitor::reduce_write_buffer() {
  std::vector<partition::PartitionHandle> partitions;
  {
    auto map = ks_->read_partitions();
    for (const auto& [name, p] : *map) partitions.push_back(p);
  }
  std::vector<std::pair<std::uint32_t, partition::PartitionHandle>> sized;
  for (auto& p : partitions) sized.emplace_back(p.tree().active_memtable_size(), std::move(p));
  std::stable_sort(sized.begin(), sized.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  auto with_tasks = ks_->read_flush_manager()->get_partitions_with_tasks();
  for (const auto& [size, p] : sized) {
    if (with_tasks.contains(p.name())) continue;
    auto rotated = p.rotate_memtable();
    if (!rotated) {
      ks_->errors().report(background::Work::MemtableRotation, rotated.error().to_string());
      // The memtable was sealed and queued even though the journal did not rotate.
      return true;
    }
    if (*rotated) return true;
  }
  return false;
}

void run_monitor(std::shared_ptr<keyspace::KeyspaceInner> keyspace) {
  Monitor monitor(keyspace);
  while (!keyspace->stop_signal().is_set()) {
    if (!monitor.pass()) keyspace->stop_signal().sleep_for(Monitor::IDLE_SLEEP);
  }
}

void run_syncer(std::shared_ptr<keyspace::KeyspaceInner> keyspace) {
  const auto interval = std::chrono::milliseconds(keyspace->config().fsync_ms().value_or(0));
  while (!keyspace->stop_signal().is_set()) {
    if (interval.count() > 0 && keyspace->stop_signal().sleep_for(interval)) return;
    if (auto r = keyspace->journal().flush(); !r) {
      // The flush has poisoned the journal.
      keyspace->errors().report(background::Work::Sync, r.error().to_string());
      return;
    }
  }
}

}  // namespace tundle::monitor
