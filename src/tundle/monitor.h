#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "tundle/keyspace_inner.h"

namespace tundle::monitor {

// The "monitor" thread's passes: it seals memtables once the journals or the write buffer pass
// half of their budget (below the levels at which commits stall), and pulls the
// garbage-collection watermark up when no snapshot is open.
//
// It also looks after failed background work: a journal that could not be sealed is sealed, and
// sealed journals that could not be deleted are deleted, once their pause is over (the flusher
// and the compaction threads try their own work again). A failure that lasts so long that the
// keyspace can no longer keep its budgets poisons the journal with that failure, so that every
// later commit fails, naming it: a flush or a new journal failing for the configured
// `failure_limit` with no success, or the journals past their budget for that long with no
// progress while some work fails.
class Monitor {
 public:
  static constexpr sedgeline::SeqNo WATERMARK_LAG = 100;
  static constexpr std::chrono::milliseconds IDLE_SLEEP{250};

  explicit Monitor(std::shared_ptr<keyspace::KeyspaceInner> keyspace) : ks_(std::move(keyspace)) {}

  // One pass; true when the next one should start at once, false when the thread may idle.
  // A pass that could neither seal a memtable nor delete a journal idles: waiting for flushes
  // that are already queued needs no spinning.
  bool pass();

  // Each returns whether it sealed a memtable (or, for the journal, deleted a journal).
  bool reduce_journal();
  bool reduce_write_buffer();

 private:
  // Tries the journal's failed upkeep again when its pause is over.
  void retry_journal_upkeep();
  // Poisons the journal when a failure has lasted past the limit; `journal_size` is this pass's.
  void give_up_on_lasting_failures(std::uint64_t journal_size);

  std::shared_ptr<keyspace::KeyspaceInner> ks_;
  // Since when the journals have been past their budget with no progress, and their lowest size
  // since then.
  struct OverBudget {
    std::chrono::steady_clock::time_point since;
    std::uint64_t lowest = 0;
  };
  std::optional<OverBudget> over_budget_;
};

void run_monitor(std::shared_ptr<keyspace::KeyspaceInner> keyspace);
// Syncs the journal every `fsync_ms`; a failed sync poisons the keyspace and ends the thread.
void run_syncer(std::shared_ptr<keyspace::KeyspaceInner> keyspace);

}  // namespace tundle::monitor
