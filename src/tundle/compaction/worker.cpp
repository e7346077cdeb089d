#include "tundle/compaction/worker.h"

#include "sedgeline/compaction/fifo.h"
#include "sedgeline/compaction/leveled.h"
#include "sedgeline/compaction/tiered.h"
#include "tundle/partition/partition.h"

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

void compact(keyspace::KeyspaceInner& ks, const partition::PartitionHandle& p) {
  if (auto persisted = p.tree().get_highest_persisted_seqno()) {
    if (auto r = partition::record_flushed_seqno(p, *persisted); !r) {
      ks.errors().report(background::Work::FlushedSeqno, r.error().to_string());
      return;
    }
  }
  auto strategy = make_strategy(p.inner().options.compaction_strategy);
  const sedgeline::SeqNo gc_seqno = ks.snapshot_tracker()->get_seqno_safe_to_gc();
  if (auto r = p.tree().compact(std::move(strategy), gc_seqno); !r) {
    ks.errors().report(background::Work::Compaction, r.error().to_string());
  }
}

void run_compaction(std::shared_ptr<keyspace::KeyspaceInner> keyspace) {
  while (!keyspace->stop_signal().is_set()) {
    keyspace->compaction_manager().wait_for_work();
    if (keyspace->stop_signal().is_set()) return;
    auto partition = keyspace->compaction_manager().pop();
    if (partition) compact(*keyspace, *partition);
  }
}

}  // namespace tundle::compaction::worker
