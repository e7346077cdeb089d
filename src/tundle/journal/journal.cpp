#include "tundle/journal/journal.h"

namespace tundle::journal {

Journal::~Journal() { (void)flush(); }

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
