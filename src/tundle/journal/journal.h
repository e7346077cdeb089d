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

  auto get_writer() { return writer_.lock(); }
  std::filesystem::path path() { return writer_.lock()->path(); }
  // Writes out the buffer and syncs data and metadata.
  fsio::IoResult<void> flush() { return writer_.lock()->flush(writer::PersistMode::SyncAll); }

 private:
  sync::Locked<writer::Writer> writer_;
};

}  // namespace tundle::journal
