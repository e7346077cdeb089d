#pragma once

#include <filesystem>
#include <memory>

#include "tundle/journal/poison.h"
#include "tundle/journal/writer.h"
#include "tundle/sync.h"

namespace tundle::journal {

// The active journal writer behind its mutex, shared by commits, rotation and the syncer, and
// whether the journal is poisoned: once a journal flush or sync failed (or a failed batch write
// could not be cut away again), later batches could be lost or land behind garbage, so every later
// commit fails, naming the first I/O error that did it, and no later sync reports success (see
// Poison).
//
// Lock order: the writer's mutex, then the poison's.
class Journal {
 public:
  explicit Journal(writer::Writer writer)
      : poison_(writer.poison()), written_(writer.written()), writer_(std::move(writer)) {}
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
  // be too. A failure poisons the journal; a poisoned journal fails here with its cause.
  fsio::IoResult<void> flush();

  // The bytes of the active journal, batches still in the writer's buffer included; read without
  // the writer's lock. A rotation sets it back to 0 as it starts the next journal.
  std::uint64_t active_size() const { return written_->load(std::memory_order_relaxed); }

  bool is_poisoned() const { return poison_->is_set(); }
  // Poisons the journal; the first cause is the one kept.
  void poison(fsio::IoError cause) { poison_->set(std::move(cause)); }
  // The Poisoned error with its cause; only for a poisoned journal.
  error::Error poisoned_error() const { return error::Error::poisoned(poison_->cause()); }

 private:
  std::shared_ptr<Poison> poison_;
  std::shared_ptr<std::atomic<std::uint64_t>> written_;
  sync::Locked<writer::Writer> writer_;
};

}  // namespace tundle::journal
