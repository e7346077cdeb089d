#pragma once

#include <cstdint>
#include <optional>

#include "sedgeline/double_ended.h"
#include "sedgeline/segment/block_index/two_level_index.h"
#include "sedgeline/segment/block_loader.h"
#include "sedgeline/segment/value_block_consumer.h"

namespace sedgeline::segment::reader {

using sedgeline::Item;

// Walks a segment's data blocks forwards from the front block and backwards from the back
// block; the two walks share one consumer when they meet, so every entry is yielded once.
//
// A block that cannot be read is yielded as one error and stepped over as a whole: the walk that
// met it goes on with the next block as the segment's index lists them, so a caller that passes
// over errors still reaches the end. Its header is not trusted to find the next block.
class Reader : public NextFromFill<Reader> {
 public:
  // `index` lists the segment's data blocks and outlives the reader.
  Reader(BlockSource source, const block_index::two_level_index::TwoLevelBlockIndex& index,
         std::uint64_t data_end, bool cache)
      : source_(source), index_(&index), data_end_(data_end), cache_(cache) {}

  void fill_front(std::optional<Item>& out);
  void fill_back(std::optional<Item>& out);
  // Asks for the first bytes of the block each walk loads next, if it has none yet.
  void prefetch_front() {
    if (!front_loaded_) prefetch_block(source_, front_block_offset, front_ahead_);
  }
  void prefetch_back() {
    if (!back_loaded_ && back_block_offset) {
      prefetch_block(source_, *back_block_offset, back_ahead_);
    }
  }

  std::optional<BlockOffset> back_block_offset;
  BlockOffset front_block_offset = 0;
  std::optional<brindle::Slice> start_key;
  std::optional<brindle::Slice> end_key;

 private:
  // Makes the block at `offset` the front walk's, or the back walk's (ending at `end`).
  Result<void> load_front_block(BlockOffset offset);
  Result<void> load_back_block(BlockOffset offset, std::uint64_t end);
  std::optional<std::string_view> start_view() const;
  std::optional<std::string_view> end_view() const;
  Result<void> load_back();
  // Makes the unreadable block at `offset` the front walk's, or the back walk's, with nothing
  // left to take from it.
  void skip_front_block(BlockOffset offset);
  void skip_back_block(BlockOffset offset);
  // Whether a step failed; then its error, placed at the block at `offset` of the segment's file,
  // fills the slot.
  bool failed(std::optional<Item>& out, Result<void> r, BlockOffset offset) const;
  // Where the block after the front walk's starts; the data end after the last.
  BlockOffset after_front() const;

  BlockSource source_;
  const block_index::two_level_index::TwoLevelBlockIndex* index_;
  std::uint64_t data_end_;
  bool cache_;
  std::uint64_t front_stored_length_ = 0;
  std::optional<value_block_consumer::ValueBlockConsumer> front_;
  std::optional<value_block_consumer::ValueBlockConsumer> back_;
  bool front_loaded_ = false;
  bool back_loaded_ = false;
  bool front_skipped_ = false;  // the front block could not be read: its length is unknown
  ReadAhead front_ahead_;
  ReadAhead back_ahead_;
};

}  // namespace sedgeline::segment::reader
