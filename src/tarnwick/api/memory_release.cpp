/*
 * Counts streams through holds; the end that leaves few enough alive spawns a task that sleeps,
 * resets the peak, then trims the heap.
 */
#include "tarnwick/api/memory_release.h"

#include <malloc.h>

#include <algorithm>

#include "rt/sleep.h"
#include "rt/task.h"
#include "tarnwick/stopper.h"

namespace tarnwick::api {

void ReleasePolicy::started() {
  std::lock_guard lock(mutex_);
  ++live_;
  most_ = std::max(most_, live_);
}

bool ReleasePolicy::ended() {
  std::lock_guard lock(mutex_);
  --live_;
  // With a minimum drop of 4 and a peak of 16, the eighth end passes: 8 gone, 8 left.
  if (due_ || most_ - live_ < min_drop_ || live_ > most_ / 2) return false;
  due_ = true;
  return true;
}

void ReleasePolicy::released() {
  std::lock_guard lock(mutex_);
  due_ = false;
  most_ = live_;
}

namespace {

rt::awaitable<void> release_after(std::shared_ptr<ReleasePolicy> policy,
                                  std::chrono::milliseconds settle) {
  co_await rt::sleep(settle);
  // Cleared before the trim, so ends during it can already call for another release.
  policy->released();
  co_await rt::spawn_blocking([] { ::malloc_trim(0); }).join();
}

}  // namespace

MemoryRelease& MemoryRelease::streams() {
  static MemoryRelease STREAMS(Options{});
  return STREAMS;
}

MemoryRelease::Hold MemoryRelease::hold() {
  policy_->started();
  return Hold(policy_, settle_);
}

MemoryRelease::Hold::~Hold() {
  if (policy_ && policy_->ended()) stopper::spawn(release_after(policy_, settle_));
}

}  // namespace tarnwick::api
