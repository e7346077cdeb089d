#pragma once

#include <atomic>
#include <optional>

#include "brindle/sync/annotated.h"
#include "fsio/file_system.h"

namespace tundle::journal {

// Whether a journal is poisoned, and by what; shared by the journal, its writer and the syncs
// made without the writer's lock.
//
// A journal is poisoned once handing its bytes to the operating system or syncing them failed, or
// once a failed batch write could not be cut away again. From then on nothing of it is taken for
// safe: commits fail, naming the first cause, and every sync of any of its files fails with that
// cause without asking the file system again, so no rotation seals a file as complete. This is
// kept here rather than by whoever saw the failure: Linux reports a writeback error once per open
// file description, to whichever sync asks first, and the next sync of the same description
// succeeds though the bytes never reached the disk.
//
// Syncs run one at a time: one that starts while another runs waits for it, and so learns whether
// it failed (two at once on one description could split the kernel's report, and the one told
// nothing would report success for bytes written before it).
//
// Lock order: the journal writer's mutex, then `sync_mutex_`, then `cause_mutex_`.
class Poison {
 public:
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Poisons the journal; the first cause is the one kept.
  void set(fsio::IoError cause);
  // The first cause; only for a poisoned journal.
  fsio::IoError cause() const;

  // Syncs `file`, one of the journal's, as `mode` asks. Fails with the cause once the journal is
  // poisoned; a failure poisons it.
  fsio::IoResult<void> sync(fsio::WriteFile& file, fsio::SyncMode mode);

 private:
  std::atomic<bool> set_{false};
  brindle::sync::Mutex sync_mutex_ BRINDLE_ACQUIRED_BEFORE(cause_mutex_);
  mutable brindle::sync::Mutex cause_mutex_;
  std::optional<fsio::IoError> cause_ BRINDLE_GUARDED_BY(cause_mutex_);
};

}  // namespace tundle::journal
