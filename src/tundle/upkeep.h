#pragma once

#include <vector>

#include "tundle/journal/manager.h"
#include "tundle/keyspace_inner.h"

// The journals' upkeep, shared by the commit's seals and the background threads: starting the
// next journal and deleting the sealed ones no longer needed. Each outcome is recorded with the
// keyspace's failures, so that a failure is reported, tried again by the monitor after its pause,
// and ends its run once it works.
namespace tundle::upkeep {

// The watermarks of every partition whose memtables, active or sealed, hold writes: a journal
// sealed now may go only once all of them are flushed, since it may hold writes of each.
// Takes the partitions' lock: the caller holds at most the journal writer and the journal manager.
std::vector<journal::manager::EvictionWatermark> memtable_watermarks(keyspace::KeyspaceInner& ks);

// Seals the active journal and starts the next one (JournalManager::rotate_journal), with the
// watermarks of every partition that holds writes in memtables. The caller holds the journal
// writer and the journal manager. A failure on a poisoned journal is only reported: no one tries
// it again.
Result<void> rotate_journal(keyspace::KeyspaceInner& ks, journal::writer::Writer& writer,
                            journal::manager::JournalManager& manager);

// Deletes the sealed journals no longer needed (JournalManager::maintenance); true when one went.
// The caller holds the journal manager.
bool maintain(keyspace::KeyspaceInner& ks, journal::manager::JournalManager& manager);

// After `work` on partition `p` failed: when the failure left the partition's levels file
// unsettled (a replacement that failed at or after its rename: the old list or the new one may
// be on disk, sedgeline's LevelManifest::unsettled), the database gives up at once, as after a
// failed journal sync. The journal is poisoned with the cause, which names the file: no commit is
// acknowledged from then on, and nothing that either list names is deleted before the next open
// reads whichever one is there. Retrying could not help: the tree refuses every later change.
void give_up_on_unsettled_levels(keyspace::KeyspaceInner& ks, const partition::PartitionHandle& p,
                                 background::Work work);

}  // namespace tundle::upkeep
