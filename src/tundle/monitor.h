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
// `failure_limit` with no success. And writes are never halted for good in silence: the journals
// or the write buffer past their budget for that long with no progress poison the journal too,
// naming the failing work if there is any, so that the halted writers fail rather than wait.
//
// Progress, for a size past its budget, is either of: the size falling below its lowest since the
// last progress, or a flush moving: the keyspace's flush_progress (bytes of flushes the disk has
// taken, KeyspaceInner::flush_progress) risen since the previous pass. Flushes are what bring
// both sizes down, and one that writes steadily, however slowly, shows it as the disk takes each
// step of its files; so a flush that takes longer than the limit is not taken for a halt that
// will never end, while one whose disk stops taking its bytes is. Either kind of progress starts
// the limit again. A flush that fails is not progress for long: its failures are counted from the
// first on (ErrorReporter) and poison the journal after the same limit, bytes written or not.
class Monitor {
 public:
  static constexpr sedgeline::SeqNo WATERMARK_LAG = 100;
  static constexpr std::chrono::milliseconds IDLE_SLEEP{250};

  // Whether journals of `bytes` are past half of their budget, where they are cut back.
  static bool past_journal_trigger(std::uint64_t bytes, std::uint64_t budget) {
    return static_cast<double>(bytes) > 0.5 * static_cast<double>(budget);
  }

  explicit Monitor(std::shared_ptr<keyspace::KeyspaceInner> keyspace) : ks_(std::move(keyspace)) {}

  // One pass; true when the next one should start at once, false when the thread may idle.
  // A pass that could neither seal a memtable nor delete a journal idles: waiting for flushes
  // that are already queued needs no spinning.
  bool pass();

  // Each returns whether it sealed a memtable (or, for the journal, began or deleted a journal).
  bool reduce_journal();
  bool reduce_write_buffer();

 private:
  // Tries the journal's failed upkeep again when its pause is over.
  void retry_journal_upkeep();
  // Whether the active journal is to be sealed to cut the journals back: no sealed journal keeps
  // them past half their budget, the active one does.
  bool active_journal_to_cut_back() const;
  // Poisons the journal when a failure has lasted past the limit, or writes have been halted that
  // long with no progress; `journal_size` is this pass's.
  void give_up_on_lasting_failures(std::uint64_t journal_size);

  // Since when a size has been past its budget with no progress, and its lowest since then.
  class OverBudget {
   public:
    // Notes this pass's size, and whether a flush moved since the last pass: how long the size
    // has been past the budget with no progress; none while it is within it.
    std::optional<std::chrono::steady_clock::duration> note(
        std::uint64_t size, std::uint64_t budget, bool flush_moved,
        std::chrono::steady_clock::time_point now);

   private:
    std::optional<std::chrono::steady_clock::time_point> since_;
    std::uint64_t lowest_ = 0;
  };

  std::shared_ptr<keyspace::KeyspaceInner> ks_;
  std::uint64_t flush_progress_seen_ = 0;  // the keyspace's flush_progress at the last pass
  OverBudget journals_over_;
  OverBudget write_buffer_over_;
};

void run_monitor(std::shared_ptr<keyspace::KeyspaceInner> keyspace);
// Syncs the journal every `fsync_ms`; a failed sync poisons the keyspace and ends the thread.
void run_syncer(std::shared_ptr<keyspace::KeyspaceInner> keyspace);

}  // namespace tundle::monitor
