/*
 * Keeps a journal's first failure and gives it as the answer to later syncs.
 */
#include "tundle/journal/poison.h"

namespace tundle::journal {

void Poison::set(fsio::IoError cause) {
  brindle::sync::MutexLock lock(cause_mutex_);
  if (!cause_) cause_ = std::move(cause);
  set_.store(true, std::memory_order_release);
}

fsio::IoError Poison::cause() const {
  brindle::sync::MutexLock lock(cause_mutex_);
  return cause_.value_or(fsio::IoError::from_errno(0, "unknown"));
}

fsio::IoResult<void> Poison::sync(fsio::WriteFile& file, fsio::SyncMode mode) {
  brindle::sync::MutexLock lock(sync_mutex_);
  // Checked under `sync_mutex_`: a sync that waited for one that failed sees the poison here and
  // returns its cause.
  if (is_set()) return std::unexpected(cause());
  auto r = file.sync(mode);
  if (!r) set(r.error());
  return r;
}

}  // namespace tundle::journal
