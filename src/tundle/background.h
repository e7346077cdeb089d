#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "brindle/sync/annotated.h"

namespace tundle::background {

// What a background thread was doing when it failed.
enum class Work : std::uint8_t {
  Flush,
  Registration,
  Compaction,
  JournalMaintenance,
  JournalRotation,
  MemtableRotation,
  FlushedSeqno,
  Sync,
  Count
};

const char* debug_name(Work w);

// Background threads retry failed work at a later pass; each kind of failure is written to
// standard error at most once a minute, so a failing disk is noticed without flooding the log.
class ErrorReporter {
 public:
  static constexpr std::chrono::seconds INTERVAL{60};

  // True when the message was written.
  bool report(Work work, std::string_view message);

 private:
  brindle::sync::Mutex mutex_;
  std::chrono::steady_clock::time_point
      last_[static_cast<std::size_t>(Work::Count)] BRINDLE_GUARDED_BY(mutex_){};
  bool reported_[static_cast<std::size_t>(Work::Count)] BRINDLE_GUARDED_BY(mutex_){};
};

}  // namespace tundle::background
