#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "brindle/sync/annotated.h"
#include "fsio/io_error.h"
#include "tundle/error.h"

namespace tundle::background {

// What a background thread was doing when it failed.
enum class Work : std::uint8_t {
  Flush,
  Registration,
  Compaction,
  JournalMaintenance,
  JournalRotation,
  FlushedSeqno,
  Sync,
  Count
};

const char* debug_name(Work w);

// A run of failed attempts of one kind of work on one subject (a table, or the journals), with
// no success in between.
struct Failure {
  Work work = Work::Count;
  std::string subject;  // the table's name; empty for the journals
  std::chrono::steady_clock::time_point since;
  // The latest attempt's error beneath the database's own, or, when it was no operating system
  // error (damaged bytes), an I/O error that carries its text.
  fsio::IoError cause;

  // The journal's poison for this failure as of `now`: what failed, on which table, for how long
  // (after `context`, when given), then the file and the system's error.
  fsio::IoError poison_cause(std::chrono::steady_clock::time_point now,
                             std::string_view context = {}) const;
};

// What the background threads know of their failures. A failed attempt is tried again after a
// pause that grows with each failure in a row (from `first`, doubling, up to `longest`), until an
// attempt on the same subject works. Each kind of failure is written to standard error at most
// once a minute, saying when it is tried again, and so is the end of a run that was written: a
// failing disk is noticed without flooding the log.
//
// Thread-safe; no lock is held while writing to standard error.
class ErrorReporter {
 public:
  static constexpr std::chrono::seconds INTERVAL{60};

  explicit ErrorReporter(std::chrono::milliseconds first = std::chrono::seconds(1),
                         std::chrono::milliseconds longest = std::chrono::seconds(16))
      : first_(first), longest_(std::max(first, longest)) {}

  // Writes "tundle: <work> failed: <message>" unless that kind was written less than a minute
  // ago; true when the line was written. For failures that are not tried again; a `note` (why not)
  // goes in parentheses after "failed".
  bool report(Work work, std::string_view message, std::string_view note = {});

  // A failed attempt of `work` on `subject`: recorded, reported, and the pause before it is tried
  // again returned.
  std::chrono::milliseconds failed(Work work, std::string_view subject, const error::Error& e);
  // An attempt that worked: ends the subject's run of failures.
  void succeeded(Work work, std::string_view subject);

  // How long until the first failed attempt of any of `works` is due again: 0 when one is due,
  // nothing when none is failing.
  std::optional<std::chrono::steady_clock::duration> retry_in(std::span<const Work> works) const;
  std::optional<std::chrono::steady_clock::duration> retry_in(Work work) const {
    return retry_in(std::span<const Work>(&work, 1));
  }
  // Of the runs of failures of `works`, the one that began first.
  std::optional<Failure> longest_failing(std::span<const Work> works) const;

 private:
  struct Run {
    Failure failure;
    std::chrono::steady_clock::time_point due;  // of the next attempt
    std::chrono::milliseconds pause{0};
    bool written = false;  // a line of this run reached standard error
  };
  // True when a line of `work` may be written now (and counts it as written).
  bool may_write(Work work, std::chrono::steady_clock::time_point now) BRINDLE_REQUIRES(mutex_);

  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds longest_;
  mutable brindle::sync::Mutex mutex_;
  std::map<std::pair<Work, std::string>, Run> runs_ BRINDLE_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point
      last_[static_cast<std::size_t>(Work::Count)] BRINDLE_GUARDED_BY(mutex_){};
  bool reported_[static_cast<std::size_t>(Work::Count)] BRINDLE_GUARDED_BY(mutex_){};
};

}  // namespace tundle::background
