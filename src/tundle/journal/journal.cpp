#include "tundle/journal/journal.h"

namespace tundle::journal {

Journal::~Journal() { (void)flush(); }

fsio::IoResult<void> Journal::flush() {
  std::shared_ptr<fsio::WriteFile> file;
  {
    auto writer = writer_.lock();
    if (auto r = writer->flush(writer::PersistMode::Buffer); !r) return r;
    file = writer->shared_file();
  }
  // A rotation may replace the file meanwhile; it syncs the old one itself, and this handle
  // keeps that file open until the sync below is done.
  return file->sync(fsio::SyncMode::All);
}

void Journal::poison(fsio::IoError cause) {
  std::lock_guard lock(poison_mutex_);
  if (!poison_cause_) poison_cause_ = std::move(cause);
  poisoned_.store(true, std::memory_order_release);
}

error::Error Journal::poisoned_error() const {
  std::lock_guard lock(poison_mutex_);
  return error::Error::poisoned(poison_cause_.value_or(fsio::IoError::from_errno(0, "unknown")));
}

}  // namespace tundle::journal
