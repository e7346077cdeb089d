#include "tundle/monitor.h"

#include <algorithm>

#include "tundle/fatal.h"
#include "tundle/partition/partition.h"
#include "tundle/upkeep.h"

namespace tundle::monitor {

using background::Work;
using Clock = std::chrono::steady_clock;

namespace {

// A size in a halt's message: in MiB, whole ones as they are, others with two decimals, rounded
// up for what is held and down for its budget, so that "past its budget" always reads true (and
// never "64 MiB, past its budget of 64 MiB").
std::string mib_text(std::uint64_t bytes, bool round_up) {
  constexpr std::uint64_t MIB = 1024 * 1024;
  const std::uint64_t whole = bytes / MIB;
  const std::uint64_t rest = bytes % MIB;
  if (rest == 0) return std::to_string(whole) + " MiB";
  std::uint64_t hundredths = rest * 100 / MIB;
  if (round_up && rest * 100 % MIB != 0 && ++hundredths == 100) {
    return std::to_string(whole + 1) + " MiB";
  }
  if (hundredths == 0) return std::to_string(whole) + " MiB";
  return std::to_string(whole) + (hundredths < 10 ? ".0" : ".") + std::to_string(hundredths) +
         " MiB";
}

// What is held past its budget, as the halt's message says it.
std::string held_past(std::uint64_t held, std::string_view verb, std::uint64_t budget,
                      std::string_view whose) {
  return std::string(verb) + " " + mib_text(held, true) + ", past " + std::string(whose) +
         " budget of " + mib_text(budget, false);
}

}  // namespace

bool Monitor::pass() {
  ks_->snapshot_tracker()->pull_up(WATERMARK_LAG);
  retry_journal_upkeep();

  const auto& config = ks_->config();
  const std::uint64_t journal_size = ks_->journal_size();
  bool progress = false;
  if (past_journal_trigger(journal_size, config.max_journaling_size())) progress = reduce_journal();

  const std::uint64_t write_buffer = ks_->write_buffer_size().load();
  const std::uint64_t queued = ks_->read_flush_manager()->queued_size();
  const std::uint64_t unqueued = queued > write_buffer ? 0 : write_buffer - queued;
  if (journal_size < config.max_journaling_size() &&
      static_cast<double>(unqueued) > 0.5 * static_cast<double>(config.max_write_buffer_size())) {
    progress = reduce_write_buffer() || progress;
  }
  give_up_on_lasting_failures(journal_size);
  return progress;
}

void Monitor::retry_journal_upkeep() {
  auto due = [&](Work w) {
    auto wait = ks_->errors().retry_in(w);
    return wait && *wait == Clock::duration::zero();
  };
  // A poisoned journal is sealed no more.
  if (due(Work::JournalRotation) && !ks_->journal().is_poisoned()) {
    auto writer = ks_->journal().get_writer();
    auto journal_manager = ks_->lock_journal_manager();
    // The journal sealed now may need nothing more: its writes flushed while it could not go.
    if (upkeep::rotate_journal(*ks_, *writer, *journal_manager)) {
      upkeep::maintain(*ks_, *journal_manager);
    }
  }
  if (due(Work::JournalMaintenance)) upkeep::maintain(*ks_, *ks_->lock_journal_manager());
}

std::optional<Clock::duration> Monitor::OverBudget::note(std::uint64_t size, std::uint64_t budget,
                                                         bool flush_moved, Clock::time_point now) {
  if (size <= budget) {
    since_.reset();
    return std::nullopt;
  }
  if (!since_ || size < lowest_ || flush_moved) {
    since_ = now;
    lowest_ = size;
  }
  return now - *since_;
}

void Monitor::give_up_on_lasting_failures(std::uint64_t journal_size) {
  if (ks_->journal().is_poisoned()) return;
  const auto now = Clock::now();
  const std::uint64_t flushed = ks_->flush_progress().load(std::memory_order_relaxed);
  const bool flush_moved = flushed != flush_progress_seen_;
  flush_progress_seen_ = flushed;
  const auto limit = ks_->config().failure_limit();
  // Without flushes the write buffer only grows, and without new journals the active one does:
  // the commits' halts would wait for ever.
  static constexpr Work BUDGETS_WORK[] = {Work::Flush, Work::Registration, Work::JournalRotation};
  if (auto f = ks_->errors().longest_failing(BUDGETS_WORK); f && now - f->since >= limit) {
    ks_->journal().poison(f->poison_cause(now));
    return;
  }

  // Writes halted that long with no progress are halted for good, whatever keeps them: the writers
  // are failed, saying so, rather than left waiting. The failing work, if any, is named as the
  // likely cause.
  auto no_progress_for = [](Clock::duration d) {
    return ", with no progress for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
  };
  std::string context;
  const std::uint64_t journal_budget = ks_->config().max_journaling_size();
  const std::uint64_t write_buffer = ks_->write_buffer_size().load();
  const std::uint64_t buffer_budget = ks_->config().max_write_buffer_size();
  if (auto d = journals_over_.note(journal_size, journal_budget, flush_moved, now);
      d && *d >= limit) {
    context = "the journals in " + (ks_->config().path() / "journals").string() + " " +
              held_past(journal_size, "hold", journal_budget, "their") + no_progress_for(*d);
  }
  if (auto d = write_buffer_over_.note(write_buffer, buffer_budget, flush_moved, now);
      d && *d >= limit && context.empty()) {
    context = "the write buffer " + held_past(write_buffer, "holds", buffer_budget, "its") +
              no_progress_for(*d);
  }
  if (context.empty()) return;
  static constexpr Work ANY_WORK[] = {Work::Flush,           Work::Registration,
                                      Work::Compaction,      Work::JournalMaintenance,
                                      Work::JournalRotation, Work::FlushedSeqno};
  if (auto f = ks_->errors().longest_failing(ANY_WORK)) {
    ks_->journal().poison(f->poison_cause(now, context));
  } else {
    ks_->journal().poison(fsio::IoError::from_errno(0, context + ", while no work failed"));
  }
}

bool Monitor::active_journal_to_cut_back() const {
  // A poisoned journal is sealed no more, and a failing rotation is tried again after its pause
  // (retry_journal_upkeep), not at every pass.
  if (ks_->journal().is_poisoned() || ks_->errors().retry_in(Work::JournalRotation)) return false;
  return past_journal_trigger(ks_->journal().active_size(), ks_->config().max_journaling_size());
}

// Seals the memtables that keep the oldest sealed journal still needed alive, and queues every one
// of them for flushing. Journals before it that nothing needs but that could not be deleted are
// maintenance's: looking no further than them would seal nothing while the journals pile up.
// With no sealed journal still needed, the journals are past half their budget by the active one
// (as after a restart that found it so, or a run whose journals could not be sealed): it is sealed
// with every memtable that holds writes, which are all it may hold that is not on disk yet.
bool Monitor::reduce_journal() {
  auto writer = ks_->journal().get_writer();
  auto journal_manager = ks_->lock_journal_manager();

  struct Sealed {
    partition::PartitionHandle partition;
    std::uint64_t id;
    std::shared_ptr<sedgeline::memtable::Memtable> memtable;
  };
  std::vector<Sealed> sealed;
  auto seal = [&](const partition::PartitionHandle& p) {
    auto rotated = p.tree().rotate_memtable();
    if (!rotated) return;
    if (!rotated->second->get_highest_seqno()) fatal("memtable should not be empty");
    sealed.push_back({p, rotated->first, std::move(rotated->second)});
  };
  bool cut_active = false;
  if (const journal::manager::Item* oldest = journal_manager->oldest_needed()) {
    for (const auto& w : oldest->watermarks) {
      auto flushed = w.partition.flushed_seqno();
      if (flushed && *flushed >= w.lsn) continue;
      seal(w.partition);
    }
  } else if (active_journal_to_cut_back()) {
    cut_active = true;
    std::vector<partition::PartitionHandle> partitions;
    {
      auto map = ks_->read_partitions();
      for (const auto& [name, p] : *map) partitions.push_back(p);
    }
    for (const auto& p : partitions) seal(p);
  }

  auto maintain = [&] { return upkeep::maintain(*ks_, *journal_manager); };
  if (sealed.empty() && !cut_active) {
    ks_->flush_semaphore().release();
    return maintain();
  }

  bool all_queued = !cut_active;
  if (all_queued) {
    auto with_tasks = ks_->read_flush_manager()->get_partitions_with_tasks();
    all_queued = std::all_of(sealed.begin(), sealed.end(), [&](const Sealed& s) {
      return with_tasks.contains(s.partition.name());
    });
  }
  // The journal sealed here holds the writes of every partition since the last one, not only
  // those of the memtables sealed now: it waits for all of them.
  if (!all_queued) (void)upkeep::rotate_journal(*ks_, *writer, *journal_manager);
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
  // An active journal sealed with every write of it already on disk is needed no more.
  if (all_queued || cut_active) maintain();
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
    // Sealed and queued even when the next journal could not be started.
    if (!rotated || *rotated) return true;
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
    // Poisoned by another failure, which has been reported where it happened, the journal is
    // synced no more.
    const bool poisoned = keyspace->journal().is_poisoned();
    if (auto r = keyspace->journal().flush(); !r) {
      // The flush has poisoned the journal.
      if (!poisoned) keyspace->errors().report(background::Work::Sync, r.error().to_string());
      return;
    }
  }
}

}  // namespace tundle::monitor
