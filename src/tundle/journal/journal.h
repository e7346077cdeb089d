#pragma once

#include <filesystem>

#include "tundle/journal/writer.h"
#include "tundle/sync.h"

namespace tundle::journal {

// The active journal writer behind its mutex, shared by commits, rotation and the syncer.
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
  // Writes out the buffer and syncs data and metadata.
  Result<void> flush() { return writer_.lock()->flush(writer::PersistMode::SyncAll); }

 private:
  sync::Locked<writer::Writer> writer_;
};

}  // namespace tundle::journal
