#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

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

// The parts of one keyspace that its handles, partitions and background threads share.
//
// Lock order: the transaction lock (held by a writer), journal writer, journal manager,
// partitions, the touched partitions' active memtables, flush manager. The flusher takes the
// flush manager and the journal manager one at a time, never both.
struct KeyspaceInner {
  KeyspaceInner(config::Config cfg, journal::manager::JournalManager manager)
      : config(std::move(cfg)),
        journal_manager(std::move(manager)),
        snapshot_tracker(std::make_shared<snapshot_tracker::SnapshotTrackerInner>(seqno_counter)) {}

  config::Config config;
  sync::RwLock<Partitions> partitions;
  // Set once the active journal is open (after recovery has cut it back), before any thread
  // starts.
  std::unique_ptr<journal::Journal> journal;
  // The next seqno to hand out.
  std::shared_ptr<std::atomic<sedgeline::SeqNo>> seqno_counter =
      std::make_shared<std::atomic<sedgeline::SeqNo>>(0);
  sync::RwLock<flush::manager::FlushManager> flush_manager;
  sync::RwLock<journal::manager::JournalManager> journal_manager;
  // One permit per flush request wakes the flusher.
  sync::Semaphore flush_semaphore;
  compaction::manager::CompactionManager compaction_manager;
  sync::StopSignal stop_signal;
  std::atomic<std::uint64_t> active_background_threads{0};
  // Approximate bytes held in memtables of all partitions.
  std::atomic<std::uint64_t> write_buffer_size{0};
  std::shared_ptr<snapshot_tracker::SnapshotTrackerInner> snapshot_tracker;
  background::ErrorReporter errors;

  // Raises the counter to at least `seqno`.
  void raise_seqno_counter(sedgeline::SeqNo seqno) {
    sedgeline::SeqNo current = seqno_counter->load();
    while (current < seqno && !seqno_counter->compare_exchange_weak(current, seqno)) {
    }
  }
};

}  // namespace tundle::keyspace
