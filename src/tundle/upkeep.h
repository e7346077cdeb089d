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

}  // namespace tundle::upkeep
