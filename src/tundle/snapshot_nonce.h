/*
 * Ties one count in the snapshot tracker to an object's lifetime: opening adds it, and destruction
 * or being assigned over gives it back. The shard returned on opening is kept beside the instant,
 * because the count must come off the shard that holds it, whichever thread releases it. Moves
 * hand the count over, so it is released once.
 */
#pragma once

#include <memory>
#include <utility>

#include "tundle/snapshot_tracker.h"

namespace tundle::snapshot_nonce {

// One open snapshot of the tracker, released when this goes.
class SnapshotNonce {
 public:
  // Opens the tracker's current instant.
  static SnapshotNonce current(std::shared_ptr<snapshot_tracker::SnapshotTrackerInner> tracker) {
    auto [instant, shard] = tracker->open_current();
    return SnapshotNonce(std::move(tracker), instant, shard);
  }
  static SnapshotNonce at(std::shared_ptr<snapshot_tracker::SnapshotTrackerInner> tracker,
                          sedgeline::SeqNo instant) {
    std::size_t shard = tracker->open(instant);
    return SnapshotNonce(std::move(tracker), instant, shard);
  }

  SnapshotNonce(SnapshotNonce&& o) noexcept
      : tracker_(std::move(o.tracker_)), instant_(o.instant_), shard_(o.shard_) {}
  SnapshotNonce& operator=(SnapshotNonce&& o) noexcept {
    if (this != &o) {
      // The count held so far goes back first, or overwriting the fields would leave it open.
      release();
      tracker_ = std::move(o.tracker_);
      instant_ = o.instant_;
      shard_ = o.shard_;
    }
    return *this;
  }
  ~SnapshotNonce() { release(); }

  // Another snapshot at the same instant.
  SnapshotNonce clone() const { return at(tracker_, instant_); }

  sedgeline::SeqNo instant() const { return instant_; }

 private:
  SnapshotNonce(std::shared_ptr<snapshot_tracker::SnapshotTrackerInner> t, sedgeline::SeqNo i,
                std::size_t s)
      : tracker_(std::move(t)), instant_(i), shard_(s) {}
  void release() {
    // A moved-from nonce has a null tracker and releases nothing.
    if (tracker_) std::exchange(tracker_, nullptr)->release(instant_, shard_);
  }

  std::shared_ptr<snapshot_tracker::SnapshotTrackerInner> tracker_;
  sedgeline::SeqNo instant_;
  std::size_t shard_;
};

}  // namespace tundle::snapshot_nonce
