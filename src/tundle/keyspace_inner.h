#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "brindle/sync/annotated.h"
#include "tundle/background.h"
#include "tundle/compaction/manager.h"
#include "tundle/config.h"
#include "tundle/flush/manager.h"
#include "tundle/journal/journal.h"
#include "tundle/journal/manager.h"
#include "tundle/partition/handle.h"
#include "tundle/snapshot_tracker.h"
#include "tundle/sync.h"

namespace tundle::keyspace {

using Partitions = std::map<std::string, partition::PartitionHandle, std::less<>>;

// The parts of one keyspace that its handles, partitions and background threads share. The
// partitions, the journal manager and the flush manager sit behind their own locks and are
// reached only through the guards that lock_*() (exclusive) and read_*() (shared) return, which
// hold the lock until they go or are unlocked. The other parts synchronise themselves.
//
// Lock order: the transaction lock (held by a writer), journal writer, journal manager,
// partitions, the touched partitions' active memtables, flush manager. The flusher takes the
// flush manager and the journal manager one at a time, never both. Nobody waits for room while
// holding the transaction lock: a writer that finds writes halted under it lets it go before it
// waits (tx::write::stall::write_halt), and a commit seals, stalls and halts its writer only
// once it has let it go (tx::write::stall::Throttle), so a stalled writer holds up no other.
class KeyspaceInner {
  template <class T>
  using Guard = typename sync::RwLock<T>::WriteGuard;
  template <class T>
  using ReadGuard = typename sync::RwLock<T>::ReadGuard;

 public:
  KeyspaceInner(config::Config cfg, journal::manager::JournalManager manager)
      : config_(std::move(cfg)),
        journal_manager_(std::move(manager)),
        snapshot_tracker_(std::make_shared<snapshot_tracker::SnapshotTrackerInner>(seqno_counter_)),
        errors_(config_.first_retry_pause(), config_.longest_retry_pause()) {}
  KeyspaceInner(const KeyspaceInner&) = delete;
  KeyspaceInner& operator=(const KeyspaceInner&) = delete;

  const config::Config& config() const { return config_; }

  // The active journal. Set once, after recovery has cut it back and before any thread starts.
  journal::Journal& journal() const { return *journal_; }
  bool has_journal() const { return journal_ != nullptr; }
  void set_journal(std::unique_ptr<journal::Journal> journal) { journal_ = std::move(journal); }

  // The guards hand the lock to the caller (the analysis follows them).
  Guard<journal::manager::JournalManager> lock_journal_manager()
      BRINDLE_ACQUIRE(journal_manager_) BRINDLE_NO_THREAD_SAFETY_ANALYSIS {
    return journal_manager_.write();
  }
  ReadGuard<journal::manager::JournalManager> read_journal_manager()
      BRINDLE_ACQUIRE_SHARED(journal_manager_) BRINDLE_NO_THREAD_SAFETY_ANALYSIS {
    return journal_manager_.read();
  }
  Guard<Partitions> lock_partitions()
      BRINDLE_ACQUIRE(partitions_) BRINDLE_NO_THREAD_SAFETY_ANALYSIS {
    return partitions_.write();
  }
  ReadGuard<Partitions> read_partitions()
      BRINDLE_ACQUIRE_SHARED(partitions_) BRINDLE_NO_THREAD_SAFETY_ANALYSIS {
    return partitions_.read();
  }
  Guard<flush::manager::FlushManager> lock_flush_manager()
      BRINDLE_ACQUIRE(flush_manager_) BRINDLE_NO_THREAD_SAFETY_ANALYSIS {
    return flush_manager_.write();
  }
  ReadGuard<flush::manager::FlushManager> read_flush_manager()
      BRINDLE_ACQUIRE_SHARED(flush_manager_) BRINDLE_NO_THREAD_SAFETY_ANALYSIS {
    return flush_manager_.read();
  }

  // What the journals' budget counts: the sealed journals as their files were when sealed, and
  // the active one as far as it is written. A journal that cannot be sealed still counts, so
  // its growth meets the same halt. Read under the journal manager's lock, which a rotation holds
  // while it moves the active journal's bytes over to the sealed ones.
  std::uint64_t journal_size() {
    auto manager = read_journal_manager();
    const std::uint64_t sealed = manager->disk_space();
    const std::uint64_t active = journal().active_size();
    return sealed + active < sealed ? UINT64_MAX : sealed + active;
  }

  // The next seqno to hand out; shared with the snapshot tracker.
  std::atomic<sedgeline::SeqNo>& seqno_counter() { return *seqno_counter_; }
  // Raises the counter to at least `seqno`.
  void raise_seqno_counter(sedgeline::SeqNo seqno) {
    sedgeline::SeqNo current = seqno_counter_->load();
    while (current < seqno && !seqno_counter_->compare_exchange_weak(current, seqno)) {
    }
  }

  // One permit per flush request wakes the flusher.
  sync::Semaphore& flush_semaphore() { return flush_semaphore_; }
  compaction::manager::CompactionManager& compaction_manager() { return compaction_manager_; }
  sync::StopSignal& stop_signal() { return stop_signal_; }
  std::atomic<std::uint64_t>& active_background_threads() { return active_background_threads_; }
  // Approximate bytes held in memtables of all partitions.
  std::atomic<std::uint64_t>& write_buffer_size() { return write_buffer_size_; }
  // How far the flushes have come: the bytes of their files (segments, and a blob tree's value log
  // files) that the disk has taken. Counted by the flush threads: each flush's writers sync their
  // files every fsio::BufferedWriter::SYNC_STEP bytes and, once a sync returns, add what it
  // covered; relaxed, as a count that publishes nothing. It only grows, also by the bytes of a
  // flush that fails later. The monitor reads it at each pass: a rise since its last pass tells it
  // that a flush moves, however slowly, so that writes halted meanwhile are not taken for halted
  // with no progress. A rise says nothing of which flush moved or whether it will succeed (failures
  // are the ErrorReporter's); no rise says that no flush had a step taken by the disk since.
  std::atomic<std::uint64_t>& flush_progress() { return flush_progress_; }
  const std::shared_ptr<snapshot_tracker::SnapshotTrackerInner>& snapshot_tracker() const {
    return snapshot_tracker_;
  }
  // The background threads' failures: reported, paced and tried again (background.h).
  background::ErrorReporter& errors() { return errors_; }

 private:
  const config::Config config_;
  std::unique_ptr<journal::Journal> journal_;

  sync::RwLock<journal::manager::JournalManager> journal_manager_;
  sync::RwLock<Partitions> partitions_ BRINDLE_ACQUIRED_AFTER(journal_manager_);
  sync::RwLock<flush::manager::FlushManager> flush_manager_ BRINDLE_ACQUIRED_AFTER(partitions_);

  const std::shared_ptr<std::atomic<sedgeline::SeqNo>> seqno_counter_ =
      std::make_shared<std::atomic<sedgeline::SeqNo>>(0);
  sync::Semaphore flush_semaphore_;
  compaction::manager::CompactionManager compaction_manager_;
  sync::StopSignal stop_signal_;
  std::atomic<std::uint64_t> active_background_threads_{0};
  std::atomic<std::uint64_t> write_buffer_size_{0};
  std::atomic<std::uint64_t> flush_progress_{0};
  const std::shared_ptr<snapshot_tracker::SnapshotTrackerInner> snapshot_tracker_;
  background::ErrorReporter errors_;
};

}  // namespace tundle::keyspace
