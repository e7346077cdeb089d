/*
 * Spreads the counts over shards picked by thread, so that opens on different threads can take
 * different locks. A release lowers its count but leaves the entry; a later collection sweeps old
 * zero entries and raises the watermark towards the lowest one left. With no entries at all, only
 * pull_up can raise it.
 */
#include "tundle/snapshot_tracker.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace tundle::snapshot_tracker {

std::size_t SnapshotTrackerInner::this_thread_shard() {
  thread_local const std::size_t shard =
      std::hash<std::thread::id>{}(std::this_thread::get_id()) % SHARD_COUNT;
  return shard;
}

std::pair<SeqNo, std::size_t> SnapshotTrackerInner::open_current() {
  std::size_t index = this_thread_shard();
  Shard& shard = shards_[index];
  brindle::sync::MutexLock lock(shard.mutex);
  SeqNo instant = seqno_counter_->load();
  ++shard.counts[instant];
  return {instant, index};
}

std::size_t SnapshotTrackerInner::open(SeqNo instant) {
  std::size_t index = this_thread_shard();
  Shard& shard = shards_[index];
  brindle::sync::MutexLock lock(shard.mutex);
  ++shard.counts[instant];
  return index;
}

void SnapshotTrackerInner::release(SeqNo instant, std::size_t index) {
  {
    Shard& shard = shards_[index];
    brindle::sync::MutexLock lock(shard.mutex);
    auto it = shard.counts.find(instant);
    if (it != shard.counts.end() && it->second > 0) --it->second;
  }
  // The shard's lock is gone by now, as collect takes the watermark lock and then every shard,
  // this one included. fetch_add returns the old count, so the 50th release is the first to
  // collect.
  if ((release_count_.fetch_add(1) + 1) % GC_INTERVAL == 0) collect(instant);
}

void SnapshotTrackerInner::collect(SeqNo released) {
  brindle::sync::WriteLock gc(gc_lock_);
  // Any entry recorded after a shard was visited holds an instant of at least this value.
  const SeqNo counter_at_start = seqno_counter_->load();
  // Releasing 120 gives a threshold of 70: a zero entry at 70 goes, one at 71 stays and still
  // holds the watermark down.
  const SeqNo threshold = released >= GC_INTERVAL ? released - GC_INTERVAL : 0;
  std::optional<SeqNo> lowest_kept;
  for (Shard& shard : shards_) {
    brindle::sync::MutexLock lock(shard.mutex);
    std::erase_if(shard.counts, [&](const auto& e) {
      if (e.second == 0 && e.first <= threshold) return true;
      lowest_kept = std::min(lowest_kept.value_or(e.first), e.first);
      return false;
    });
  }
  if (!lowest_kept || *lowest_kept == 0) return;
  // With 90 the lowest kept and the counter at 130, the candidate is 89. The counter bounds it for
  // entries added to shards already visited.
  SeqNo candidate = std::min(*lowest_kept - 1, counter_at_start > 0 ? counter_at_start - 1 : 0);
  gc_watermark_ = std::max(gc_watermark_, candidate);
}

SeqNo SnapshotTrackerInner::get_seqno_safe_to_gc() const {
  brindle::sync::ReadLock gc(gc_lock_);
  return gc_watermark_;
}

void SnapshotTrackerInner::pull_up(SeqNo lag) {
  brindle::sync::WriteLock gc(gc_lock_);
  // Every shard stays locked through the raise, so no snapshot can open between the empty check
  // and the new watermark. An entry with a zero count also stops it.
  std::vector<std::unique_lock<brindle::sync::Mutex>> locks;
  locks.reserve(SHARD_COUNT);
  for (Shard& shard : shards_) {
    locks.emplace_back(shard.mutex);
    shard.mutex.assert_held();  // by locks.back(), until the function returns
    if (!shard.counts.empty()) return;
  }
  SeqNo counter = seqno_counter_->load();
  if (counter > gc_watermark_ && counter - gc_watermark_ > lag) {
    gc_watermark_ = counter - lag;
  }
}

std::size_t SnapshotTrackerInner::entry_count() const {
  std::size_t n = 0;
  // Shards are locked in turn, so the sum can mix different moments.
  for (const Shard& shard : shards_) {
    brindle::sync::MutexLock lock(shard.mutex);
    n += shard.counts.size();
  }
  return n;
}

std::uint64_t SnapshotTrackerInner::open_count(SeqNo instant) const {
  std::uint64_t n = 0;
  for (const Shard& shard : shards_) {
    brindle::sync::MutexLock lock(shard.mutex);
    if (auto it = shard.counts.find(instant); it != shard.counts.end()) n += it->second;
  }
  return n;
}

}  // namespace tundle::snapshot_tracker
