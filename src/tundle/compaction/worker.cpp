/*
 * Runs the compaction thread: wait for a permit, take a partition, compact it, and on failure
 * pause and queue it again. Each attempt first records the partition's highest persisted seqno,
 * then compacts with a strategy built from its options. Both steps report to the keyspace's error
 * reporter, which sets the pause.
 */
#include "tundle/compaction/worker.h"

#include "sedgeline/compaction/fifo.h"
#include "sedgeline/compaction/leveled.h"
#include "sedgeline/compaction/tiered.h"
#include "tundle/partition/partition.h"
#include "tundle/upkeep.h"

namespace tundle::compaction::worker {

namespace opts = partition::options;

std::shared_ptr<const sedgeline::compaction::CompactionStrategy> make_strategy(
    const opts::CompactionStrategy& strategy) {
  if (const auto* l = std::get_if<opts::Leveled>(&strategy)) {
    return std::make_shared<sedgeline::compaction::leveled::Strategy>(
        l->target_size, l->l0_threshold, l->level_ratio);
  }
  if (const auto* t = std::get_if<opts::Tiered>(&strategy)) {
    return std::make_shared<sedgeline::compaction::tiered::Strategy>(t->base_size, t->level_ratio);
  }
  const auto& f = std::get<opts::Fifo>(strategy);
  return std::make_shared<sedgeline::compaction::fifo::Strategy>(f.limit, f.ttl_seconds);
}

// Returns nothing on success, or the pause to keep before the next attempt.
std::optional<std::chrono::milliseconds> compact(keyspace::KeyspaceInner& ks,
                                                 const partition::PartitionHandle& p) {
  using background::Work;
  const std::string& name = p.name();
  // Skipped when the tree has no persisted seqno yet. A failure to record it returns before
  // compacting, so the retry goes through both steps.
  if (auto persisted = p.tree().get_highest_persisted_seqno()) {
    if (auto r = partition::record_flushed_seqno(p, *persisted); !r) {
      return ks.errors().failed(
          Work::FlushedSeqno, name,
          error::in_partition(r.error(), "writing", name, partition::FLUSHED_FILE));
    }
    // Ends only the run for recording the seqno; a run of failed compactions stays open until the
    // compaction itself works.
    ks.errors().succeeded(Work::FlushedSeqno, name);
  }
  auto strategy = make_strategy(p.inner().options.compaction_strategy);
  const sedgeline::SeqNo gc_seqno = ks.snapshot_tracker()->get_seqno_safe_to_gc();
  if (auto r = p.tree().compact(std::move(strategy), gc_seqno); !r) {
    auto pause = ks.errors().failed(Work::Compaction, name,
                                    error::in_partition(std::move(r.error()), "compacting", name));
    upkeep::give_up_on_unsettled_levels(ks, p, Work::Compaction);
    return pause;
  }
  ks.errors().succeeded(Work::Compaction, name);
  return std::nullopt;
}

void run_compaction(std::shared_ptr<keyspace::KeyspaceInner> keyspace) {
  while (!keyspace->stop_signal().is_set()) {
    keyspace->compaction_manager().wait_for_work();
    // A stopping thread is woken by a permit, so the signal is checked again before any work is
    // taken.
    if (keyspace->stop_signal().is_set()) return;
    auto partition = keyspace->compaction_manager().pop();
    // Woken without an entry: go back to waiting.
    if (!partition) continue;
    if (auto pause = compact(*keyspace, *partition)) {
      // Nothing else may come to queue it again (no flush of that partition, say).
      if (keyspace->stop_signal().sleep_for(*pause)) return;
      // Goes to the back of the queue, behind partitions queued during the pause.
      keyspace->compaction_manager().notify(std::move(*partition));
    }
  }
}

}  // namespace tundle::compaction::worker
