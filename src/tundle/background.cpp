#include "tundle/background.h"

#include <cstdio>

namespace tundle::background {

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
    case Work::MemtableRotation:
      return "memtable rotation";
    case Work::FlushedSeqno:
      return "recording the flushed seqno";
    case Work::Sync:
      return "journal sync";
    case Work::Count:
      break;
  }
  return "?";
}

bool ErrorReporter::report(Work work, std::string_view message) {
  auto i = static_cast<std::size_t>(work);
  auto now = std::chrono::steady_clock::now();
  {
    brindle::sync::MutexLock lock(mutex_);
    if (reported_[i] && now - last_[i] < INTERVAL) return false;
    reported_[i] = true;
    last_[i] = now;
  }
  std::fprintf(stderr, "tundle: %s failed: %.*s\n", debug_name(work),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  return true;
}

}  // namespace tundle::background
