#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "tundle/journal/writer.h"
#include "tundle/sync.h"

namespace tundle::journal {

// The active journal writer behind its mutex, shared by commits, rotation and the syncer, and
// whether the journal is poisoned: once a journal flush failed (or a failed batch write could not
// be cut away again), later batches could be lost or land behind garbage, so every later commit
// fails, naming the first I/O error that did it.
//
// Lock order: the writer's mutex, then the poison mutex (held only to read or set the cause).
class Journal {
 public:
  explicit Journal(writer::Writer writer) : writer_(std::move(writer)) {}
  // Writes out what is buffered and syncs it, ignoring a failure: nothing is left to tell.
  ~Journal();

  // Holds the writer until the guard goes or is unlocked.
  auto get_writer() BRINDLE_ACQUIRE(writer_) BRINDLE_NO_THREAD_SAFETY_ANALYSIS {
    return writer_.lock();
  }
  std::filesystem::path path() { return writer_.lock()->path(); }
  // Writes out the buffer under the writer's lock, then syncs the file's data and metadata
  // without it: a sync can take milliseconds on a busy disk, and commits go on meanwhile. What
  // was written before the call is synced once it returns; what is written during the sync may
  // be too. A failure is the caller's to act on (the syncer poisons the journal).
  fsio::IoResult<void> flush();

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Poisons the journal; the first cause is the one kept.
  void poison(fsio::IoError cause);
  // The Poisoned error with its cause; only for a poisoned journal.
  error::Error poisoned_error() const;

 private:
  sync::Locked<writer::Writer> writer_;
  std::atomic<bool> poisoned_{false};
  mutable std::mutex poison_mutex_;
  std::optional<fsio::IoError> poison_cause_;
};

}  // namespace tundle::journal
