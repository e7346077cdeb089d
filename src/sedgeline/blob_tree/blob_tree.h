#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "brindle/brindle.h"
#include "sedgeline/blob_tree/index.h"

namespace sedgeline::blob_tree {

// The entry of an index iterator with its value resolved: inline bytes as they are, a value
// handle through the blob cache or the value log. An error item passes unchanged. A handle that
// matches no blob of the entry's key is an error (the ValueLog kind), never a stop.
Item resolve_value_handle(const brindle::brindle::ValueLog& blobs, Item item);

// An index tree iterator whose values are resolved as they are taken, at either end. An item
// whose resolution fails is an error, and the iteration goes on with the next one.
class BlobIter {
 public:
  BlobIter(range::TreeIter index, brindle::brindle::ValueLog blobs)
      : index_(std::move(index)), blobs_(std::move(blobs)) {}
  std::optional<Item> next() { return resolve(index_.next()); }
  std::optional<Item> next_back() { return resolve(index_.next_back()); }

 private:
  std::optional<Item> resolve(std::optional<Item> item) {
    if (!item) return std::nullopt;
    return resolve_value_handle(blobs_, std::move(*item));
  }
  range::TreeIter index_;
  brindle::brindle::ValueLog blobs_;
};

// A tree with key-value separation: the index tree holds every key, and the values that a
// flush finds at least `blob_file_separation_threshold` bytes long move to the value log in
// "blobs", leaving their handles behind. Writes always go inline into the index tree's
// memtable. Compaction works on the index tree alone; the value log is never compacted.
// Copies share one tree.
class BlobTree {
 public:
  // Opens (or creates) the index tree and its value log. An open that fails deletes nothing; one
  // that works deletes what neither's list names (see Tree::open, ValueLog::open).
  static Result<BlobTree> open(config::Config config);
  // The same, adding those files to `leftovers` for the caller to delete once everything has
  // opened; after an open that fails, nothing of them is to be deleted.
  static Result<BlobTree> open(config::Config config, fsio::Leftovers& leftovers);

  // Appends the value inline to the active memtable, whatever its length.
  void insert(brindle::Slice key, brindle::Slice value, SeqNo seqno) const;

  // Writes a sealed memtable as index segment `segment_id`, separating the long values into
  // the value log. Takes no lock while it streams; then, under the active memtable's write
  // lock, registers the value log's new segments (so that no reader can meet a handle they do
  // not serve) and finishes the index segment, which is not part of the tree until
  // `register_segments`. Nothing when no entry survived. On an error no file of the flush is
  // kept, save value log files whose registration failed, and the memtable stays sealed.
  // `progress` counts the bytes synced of the index segment and of the value log's files alike
  // (tree::Tree::flush_memtable).
  Result<std::optional<segment::Segment>> flush_memtable(
      std::uint64_t segment_id, const memtable::Memtable& memtable, SeqNo seqno_threshold,
      std::atomic<std::uint64_t>* progress = nullptr) const;
  // Registers flushed index segments as the standard tree does.
  Result<void> register_segments(std::vector<segment::Segment> segments,
                                 std::span<const tree::inner::MemtableId> flushed_ids) const;

  // The user value of the newest version of `key` visible below `seqno`, absent when there is
  // none or it is a tombstone. The value log is read after the index search has let go of
  // every lock.
  Result<std::optional<brindle::Slice>> get(std::string_view key, SeqNo seqno) const;

  // The whole tree below `seqno` (every version without one), with the extra memtable of a
  // write transaction, whose values must be inline records too.
  BlobIter iter_with_seqno(std::optional<SeqNo> seqno,
                           std::shared_ptr<const memtable::Memtable> extra = nullptr) const;
  BlobIter range_with_seqno(const range::UserBound& lower, const range::UserBound& upper,
                            SeqNo seqno) const;
  BlobIter prefix_with_seqno(std::string_view prefix, SeqNo seqno) const;

  const index::IndexTree& index() const { return index_; }
  const brindle::brindle::ValueLog& blobs() const { return blobs_; }
  // Index segments flushed and not yet registered.
  std::uint64_t pending_segments() const { return pending_segments_->load(); }

 private:
  BlobTree(index::IndexTree index, brindle::brindle::ValueLog blobs)
      : index_(std::move(index)), blobs_(std::move(blobs)) {}

  index::IndexTree index_;
  brindle::brindle::ValueLog blobs_;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_segments_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace sedgeline::blob_tree
