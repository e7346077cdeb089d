/*
 * Keeps one open run of failures for each pair of work kind and subject, and derives retry pauses
 * and log lines from it. A failed attempt opens or extends the run, a success erases it, and the
 * two queries read whatever runs are open. State changes happen under the mutex, while finished
 * lines go to standard error after it is released. The limit on failure lines is kept by kind
 * alone, so two tables failing at the same work share it.
 */
#include "tundle/background.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tundle::background {

namespace {

using Clock = std::chrono::steady_clock;

std::string duration_text(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + " ms";
  // Rounds to the nearest second: 1499 ms gives "1 s" and 1500 ms gives "2 s".
  return std::to_string((ms + 500) / 1000) + " s";
}

void write_line(const std::string& line) {
  std::fprintf(stderr, "tundle: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string work_on(Work work, std::string_view subject) {
  std::string out = debug_name(work);
  if (!subject.empty()) {
    out += " of table ";
    out += subject;
  }
  return out;
}

}  // namespace

const char* debug_name(Work w) {
  switch (w) {
    case Work::Flush:
      return "memtable flush";
    case Work::Registration:
      return "segment registration";
    case Work::Compaction:
      return "compaction";
    case Work::JournalMaintenance:
      return "journal maintenance";
    case Work::JournalRotation:
      return "journal rotation";
    case Work::FlushedSeqno:
      return "recording the flushed seqno";
    case Work::Sync:
      return "journal sync";
    case Work::Count:
      break;
  }
  return "?";
}

fsio::IoError Failure::poison_cause(Clock::time_point now, std::string_view context) const {
  std::string what;
  if (!context.empty()) {
    what.append(context);
    what += "; ";
  }
  what += work_on(work, subject) + " failing for " + duration_text(now - since) + ": ";
  // Starting from a copy keeps the cause's other fields; only the message gains the prefix.
  fsio::IoError out = cause;
  out.message = what + cause.message;
  return out;
}

bool ErrorReporter::may_write(Work work, Clock::time_point now) {
  auto i = static_cast<std::size_t>(work);
  // The flag lets the first line through: last_ starts at the clock's epoch, which may be less
  // than a minute back. A refused call leaves last_ alone, so the interval runs from the last line
  // allowed.
  if (reported_[i] && now - last_[i] < INTERVAL) return false;
  reported_[i] = true;
  last_[i] = now;
  return true;
}

bool ErrorReporter::report(Work work, std::string_view message, std::string_view note) {
  {
    brindle::sync::MutexLock lock(mutex_);
    if (!may_write(work, Clock::now())) return false;
  }
  std::string line = std::string(debug_name(work)) + " failed";
  if (!note.empty()) line += " (" + std::string(note) + ")";
  write_line(line + ": " + std::string(message));
  return true;
}

std::chrono::milliseconds ErrorReporter::failed(Work work, std::string_view subject,
                                                const error::Error& e) {
  const auto now = Clock::now();
  fsio::IoError cause;
  if (const fsio::IoError* os = e.os_error()) {
    cause = *os;
  } else {
    // An error without an operating system cause becomes EIO with its full text, so a run's cause
    // is an IoError either way.
    cause = fsio::IoError::from_errno(EIO, e.to_string());
  }
  std::string line;
  std::chrono::milliseconds pause;
  {
    brindle::sync::MutexLock lock(mutex_);
    // Leaves an existing run untouched; `fresh` tells a first failure from a repeated one.
    auto [it, fresh] = runs_.try_emplace({work, std::string(subject)});
    Run& run = it->second;
    if (fresh) {
      run.failure = Failure{work, std::string(subject), now, {}};
      run.pause = first_;
    } else {
      // With the default limits, failures in a row pause 1, 2, 4, 8, 16 and then 16 seconds again.
      run.pause = std::min(run.pause * 2, longest_);
    }
    // The cause follows the latest attempt, while `since` stays at the first failure of the run.
    run.failure.cause = std::move(cause);
    run.due = now + run.pause;
    pause = run.pause;
    // A suppressed line changes only the log: the pause and due time above are already updated.
    if (may_write(work, now)) {
      run.written = true;
      line = debug_name(work);
      line += " failed";
      if (!fresh) line += " for " + duration_text(now - run.failure.since);
      line += " (tried again in " + duration_text(pause) + "): " + e.to_string();
    }
  }
  if (!line.empty()) write_line(line);
  return pause;
}

void ErrorReporter::succeeded(Work work, std::string_view subject) {
  std::string line;
  {
    brindle::sync::MutexLock lock(mutex_);
    auto it = runs_.find(std::pair(work, std::string(subject)));
    if (it == runs_.end()) return;
    // A run that never got a line out ends silently. The closing line skips may_write, so it
    // neither waits for the interval nor restarts it.
    if (it->second.written) {
      line = work_on(work, subject) + " works again, after failing for " +
             duration_text(Clock::now() - it->second.failure.since);
    }
    // Forgetting the run makes the next failure start again from the shortest pause.
    runs_.erase(it);
  }
  if (!line.empty()) write_line(line);
}

std::optional<Clock::duration> ErrorReporter::retry_in(std::span<const Work> works) const {
  const auto now = Clock::now();
  std::optional<Clock::duration> out;
  brindle::sync::MutexLock lock(mutex_);
  for (const auto& [key, run] : runs_) {
    if (std::find(works.begin(), works.end(), key.first) == works.end()) continue;
    // An overdue attempt counts as zero rather than a negative wait.
    const Clock::duration wait = std::max(run.due - now, Clock::duration::zero());
    if (!out || wait < *out) out = wait;
  }
  return out;
}

std::optional<Failure> ErrorReporter::longest_failing(std::span<const Work> works) const {
  std::optional<Failure> out;
  brindle::sync::MutexLock lock(mutex_);
  for (const auto& [key, run] : runs_) {
    if (std::find(works.begin(), works.end(), key.first) == works.end()) continue;
    // Copies the failure, so the result stays valid after the lock is released and the run erased.
    if (!out || run.failure.since < out->since) out = run.failure;
  }
  return out;
}

}  // namespace tundle::background
