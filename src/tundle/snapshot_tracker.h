#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "brindle/sync/annotated.h"
#include "sedgeline/value_type.h"

namespace tundle::snapshot_tracker {

using sedgeline::SeqNo;

// Counts the open snapshots per instant and derives the garbage-collection watermark: the seqno
// below which flushes and compactions may drop versions that a newer version shadows. The
// watermark only rises and stays below every open instant.
//
// An instant taken from the keyspace's counter is read under the lock of the shard that records
// it, so a collection or pull-up that has not seen the entry yet has read a counter value no
// newer than the instant. Lock order: watermark lock, then shards in index order.
class SnapshotTrackerInner {
 public:
  static constexpr std::uint64_t GC_INTERVAL = 50;
  static constexpr std::size_t SHARD_COUNT = 16;

  explicit SnapshotTrackerInner(std::shared_ptr<const std::atomic<SeqNo>> seqno_counter)
      : seqno_counter_(std::move(seqno_counter)) {}

  // Opens a snapshot at the current counter value; returns (instant, shard).
  std::pair<SeqNo, std::size_t> open_current();
  // Opens a snapshot at a given instant; returns the shard.
  std::size_t open(SeqNo instant);
  // Releases one snapshot; every GC_INTERVAL-th release runs a collection.
  void release(SeqNo instant, std::size_t shard);

  SeqNo get_seqno_safe_to_gc() const;

  // When no snapshot is tracked at all and the watermark lags more than `lag` behind the
  // counter, raises it to counter - lag.
  void pull_up(SeqNo lag);

  // Entries in the map, zero counts included, and the open count of one instant.
  std::size_t entry_count() const;
  std::uint64_t open_count(SeqNo instant) const;
  std::uint64_t release_count() const { return release_count_.load(); }

 private:
  struct Shard {
    mutable brindle::sync::Mutex mutex;
    std::unordered_map<SeqNo, std::uint64_t> counts BRINDLE_GUARDED_BY(mutex);
  };
  static std::size_t this_thread_shard();
  void collect(SeqNo released);

  std::shared_ptr<const std::atomic<SeqNo>> seqno_counter_;
  std::array<Shard, SHARD_COUNT> shards_;
  std::atomic<std::uint64_t> release_count_{0};
  mutable brindle::sync::SharedMutex gc_lock_;
  SeqNo gc_watermark_ BRINDLE_GUARDED_BY(gc_lock_) = 0;
};

}  // namespace tundle::snapshot_tracker
