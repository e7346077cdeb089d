#pragma once

#include <chrono>
#include <memory>

#include "tundle/keyspace_inner.h"

namespace tundle::monitor {

// The "monitor" thread's passes: it seals memtables once the sealed journals or the write buffer
// pass half of their budget (below the levels at which commits stall), and pulls the
// garbage-collection watermark up when no snapshot is open.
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
  std::shared_ptr<keyspace::KeyspaceInner> ks_;
};

void run_monitor(std::shared_ptr<keyspace::KeyspaceInner> keyspace);
// Syncs the journal every `fsync_ms`; a failed sync poisons the keyspace and ends the thread.
void run_syncer(std::shared_ptr<keyspace::KeyspaceInner> keyspace);

}  // namespace tundle::monitor
