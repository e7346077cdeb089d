/*
 * Runs the journal manager's rotation and maintenance and records each outcome with the keyspace's
 * errors, under the kind of work it belongs to. Rotation gathers the watermarks first, so the
 * partitions' lock is taken while the caller already holds the journal writer and manager.
 * Unsettled levels take another path: they poison the journal, and a rotation that fails after
 * that is reported without a retry.
 */
#include "tundle/upkeep.h"

#include "tundle/partition/partition.h"

namespace tundle::upkeep {

using background::Work;

std::vector<journal::manager::EvictionWatermark> memtable_watermarks(keyspace::KeyspaceInner& ks) {
  std::vector<journal::manager::EvictionWatermark> out;
  auto partitions = ks.read_partitions();
  for (const auto& [name, p] : *partitions) {
    // A partition whose memtables hold no writes has no highest seqno and is left out, so it does
    // not keep the sealed journal alive.
    if (auto highest = p.tree().get_highest_memtable_seqno()) out.push_back({p, *highest});
  }
  return out;
}

Result<void> rotate_journal(keyspace::KeyspaceInner& ks, journal::writer::Writer& writer,
                            journal::manager::JournalManager& manager) {
  auto rotated = manager.rotate_journal(writer, memtable_watermarks(ks));
  if (!rotated && ks.journal().is_poisoned()) {
    // Poisoned before or by this attempt: nothing seals this journal any more.
    ks.errors().report(Work::JournalRotation, rotated.error().to_string(),
                       "not tried again: the journal is poisoned");
  } else if (!rotated) {
    ks.errors().failed(Work::JournalRotation, {}, rotated.error());
  } else {
    ks.errors().succeeded(Work::JournalRotation, {});
  }
  return rotated;
}

bool maintain(keyspace::KeyspaceInner& ks, journal::manager::JournalManager& manager) {
  const std::size_t before = manager.items().size();
  if (auto r = manager.maintenance(); !r) {
    ks.errors().failed(Work::JournalMaintenance, {}, r.error());
  } else {
    ks.errors().succeeded(Work::JournalMaintenance, {});
  }
  // Compares the counts rather than the result, so a pass that deletes one journal and then fails
  // still returns true.
  return manager.items().size() < before;
}

void give_up_on_unsettled_levels(keyspace::KeyspaceInner& ks, const partition::PartitionHandle& p,
                                 Work work) {
  std::optional<fsio::IoError> cause = p.tree().unsettled_levels();
  if (!cause) return;
  cause->message =
      std::string(background::debug_name(work)) + " of table " + p.name() + ": " + cause->message;
  ks.journal().poison(std::move(*cause));
}

}  // namespace tundle::upkeep
