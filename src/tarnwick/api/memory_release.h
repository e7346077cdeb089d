#pragma once
// Gives memory back to the system once a crowd of topic streams has ended.
//
// glibc keeps what a thread frees in that thread's arena and hands back to the system only the
// free memory at the top of each arena; what thousands of streams held, freed among blocks that
// live on, would stay with the process at its peak for good (16,320 socket API streams left
// 120 MiB so). So when the streams alive have fallen to half of the most alive since the last
// release, and by at least `min_drop` of them, the free memory of every arena is handed back
// (malloc_trim), once, `settle` later: the rest of the crowd ends meanwhile. Streams that start as
// others end never release.
//
//   MemoryRelease& streams = MemoryRelease::streams();   // process-wide
//   MemoryRelease::Hold hold = streams.hold();            // for a stream's life
//
// Thread-safe. A release runs on the blocking pool, in a task started through the stop signal's
// starter (the signal ends one still settling); one is due at a time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tarnwick::api {

// When to release: the counting alone.
class ReleasePolicy {
 public:
  explicit ReleasePolicy(std::size_t min_drop) : min_drop_(min_drop) {}

  void started();
  // True when this end calls for a release: from then on none is called for until released().
  bool ended();
  // The release is under way: what it gives back counts from the streams alive now.
  void released();

 private:
  std::mutex mutex_;
  std::size_t min_drop_;
  std::size_t live_ = 0;
  std::size_t most_ = 0;  // alive at once since the last release
  bool due_ = false;
};

class MemoryRelease {
 public:
  struct Options {
    // About 5 MiB of streams: a release costs a walk of every arena, so less is not worth one.
    std::size_t min_drop = 1024;
    std::chrono::milliseconds settle{1000};
  };

  // Counts one stream alive while it lives.
  class Hold {
   public:
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class MemoryRelease;
    Hold(std::shared_ptr<ReleasePolicy> policy, std::chrono::milliseconds settle)
        : policy_(std::move(policy)), settle_(settle) {}
    std::shared_ptr<ReleasePolicy> policy_;  // none once moved from
    std::chrono::milliseconds settle_;
  };

  explicit MemoryRelease(Options options)
      : policy_(std::make_shared<ReleasePolicy>(options.min_drop)), settle_(options.settle) {}
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

  // The socket API's topic streams.
  static MemoryRelease& streams();

  Hold hold();

 private:
  std::shared_ptr<ReleasePolicy> policy_;  // shared with the holds and a release under way
  std::chrono::milliseconds settle_;
};

}  // namespace tarnwick::api
