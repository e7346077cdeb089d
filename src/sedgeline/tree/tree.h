#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sedgeline/compaction/compaction.h"
#include "sedgeline/range.h"
#include "sedgeline/segment/writer.h"
#include "sedgeline/tree/inner.h"

namespace sedgeline::tree {

using inner::ActiveMemtableGuard;

// A shared handle to one open tree; copies share it, the state goes with the last one. When the
// last copy goes, a compaction still running on the tree's state stops at its next check.
class Tree {
 public:
  explicit Tree(std::shared_ptr<inner::TreeInner> inner)
      : inner_(std::move(inner)), handle_(std::make_shared<const Handle>(inner_->stop_signal())) {}

  // Opens the tree in the configured folder, or creates it there. An open that fails deletes
  // nothing; one that works deletes the files of the "segments" folder that no level names, once
  // its "levels" file's name is durable (see fsio::Leftovers).
  static Result<Tree> open(config::Config config);
  // The same, adding those files to `leftovers` for the caller to delete once everything it opens
  // with the tree has opened; after an open that fails, nothing of them is to be deleted.
  static Result<Tree> open(config::Config config, fsio::Leftovers& leftovers);

  void insert(brindle::Slice key, brindle::Slice value, SeqNo seqno) const;
  void remove(brindle::Slice key, SeqNo seqno) const;
  // A weak tombstone deletes the one value under it: once both lie below the garbage-collection
  // threshold, a flush or merge drops the two together. It is meant for keys written once; an
  // older value of a key written more than once can show again.
  void remove_weak(brindle::Slice key, SeqNo seqno) const;
  void append_entry(const InternalValue& entry) const noexcept;

  ActiveMemtableGuard lock_active_memtable() const { return inner_->lock_active_memtable(); }
  // Seals a non-empty active memtable under the next id; nothing when it is empty.
  std::optional<std::pair<inner::MemtableId, std::shared_ptr<memtable::Memtable>>> rotate_memtable()
      const noexcept;

  std::uint32_t active_memtable_size() const;
  std::size_t first_level_segment_count() const;
  bool is_first_level_disjoint() const;
  std::optional<SeqNo> get_highest_memtable_seqno() const;
  std::optional<SeqNo> get_highest_persisted_seqno() const;

  // The newest version of `key` visible below `seqno`, absent when it is a tombstone.
  Result<std::optional<InternalValue>> get_visible_entry(std::string_view key, SeqNo seqno) const;

  // The newest version below `seqno` of every key between the bounds, from either end, without
  // tombstoned keys. The extra memtable (a write transaction's own writes) is read without a
  // seqno filter and wins over the tree's versions by its higher seqnos. The iterator holds no
  // lock: it keeps what it reads alive until it is dropped.
  range::TreeIter create_internal_range(
      const range::UserBound& lower, const range::UserBound& upper, SeqNo seqno,
      std::shared_ptr<const memtable::Memtable> extra = nullptr) const;
  // The same over exactly the keys that start with `prefix`.
  range::TreeIter create_prefix(std::string_view prefix, SeqNo seqno) const;

  // Writes a sealed memtable as segment `segment_id` (the memtable's id) of the "segments"
  // folder, without the versions the compaction stream drops below `seqno_threshold`, and opens
  // it. Nothing when no entry survived. The segment is not part of the tree until it is
  // registered; takes no lock, so flushes of different memtables may run at once. On an error
  // the file is removed and the memtable stays sealed. A flush tried again after its segment's
  // registration failed writes the file afresh, unless a levels file on disk may name it
  // (flush_writer). With `progress`, the file is synced in steps and the bytes synced are added
  // there as the disk takes them (segment::writer::Options::progress).
  Result<std::optional<segment::Segment>> flush_memtable(
      std::uint64_t segment_id, const memtable::Memtable& memtable, SeqNo seqno_threshold,
      std::atomic<std::uint64_t>* progress = nullptr) const;
  // Adds flushed segments to level 0 (one rewrite of the levels file) and then removes from
  // the sealed memtables those whose id is in `flushed_ids` or is a segment's id, so that a
  // flush that produced no segment retires its memtable too. On an error nothing changes, and
  // the segments' files stay on disk.
  Result<void> register_segments(std::vector<segment::Segment> segments,
                                 std::span<const inner::MemtableId> flushed_ids) const;
  // The writer of a flush of memtable `memtable_id`, in a file named by the memtable's id. A file
  // of that name left by an earlier attempt is written afresh unless a levels file on disk may
  // name it: unsettled levels refuse the flush with their cause. `progress` as in flush_memtable.
  Result<segment::writer::Writer> flush_writer(
      inner::MemtableId memtable_id, std::atomic<std::uint64_t>* progress = nullptr) const;
  // The cause, once a failed write left the levels unsettled: the tree's levels change no more
  // (LevelManifest::unsettled).
  std::optional<IoError> unsettled_levels() const;

  // Finishes a segment writer and opens its file for this tree; nothing when it wrote nothing.
  Result<std::optional<segment::Segment>> consume_writer(std::uint64_t segment_id,
                                                         segment::writer::Writer writer) const;

  // Runs one compaction step on the calling thread: the strategy chooses under the level
  // manifest's write lock, then the choice is carried out (compaction/worker.h). Versions below
  // `seqno_threshold` may go, as in a flush.
  Result<void> compact(std::shared_ptr<const compaction::CompactionStrategy> strategy,
                       SeqNo seqno_threshold) const;

  std::uint64_t id() const { return inner_->id(); }
  const config::Config& config() const { return inner_->config(); }
  // The shared state, for what needs it past this handle: a compaction, tests that look at the
  // levels and memtables.
  const std::shared_ptr<inner::TreeInner>& inner() const { return inner_; }
  std::filesystem::path segments_folder() const { return inner_->config().path() / "segments"; }

 private:
  struct Handle {
    std::shared_ptr<std::atomic<bool>> stop_signal;
    ~Handle() { stop_signal->store(true); }
  };

  std::shared_ptr<inner::TreeInner> inner_;
  std::shared_ptr<const Handle> handle_;
};

// A tombstone of either kind becomes absent.
std::optional<InternalValue> ignore_tombstone_value(std::optional<InternalValue> entry);

}  // namespace sedgeline::tree
