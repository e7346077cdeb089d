#pragma once

#include <cstdint>
#include <optional>

#include "sedgeline/double_ended.h"
#include "sedgeline/segment/block_loader.h"
#include "sedgeline/segment/value_block_consumer.h"

namespace sedgeline::segment::reader {

using sedgeline::Item;

// Walks a segment's data blocks forwards from the front block and backwards from the back
// block; the two walks share one consumer when they meet, so every entry is yielded once. A
// failed load is yielded as an error and moves nothing, so the call can be repeated.
class Reader : public NextFromFill<Reader> {
 public:
  Reader(BlockSource source, std::uint64_t data_end, bool cache)
      : source_(source), data_end_(data_end), cache_(cache) {}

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

  BlockSource source_;
  std::uint64_t data_end_;
  bool cache_;
  std::uint64_t front_stored_length_ = 0;
  std::optional<value_block_consumer::ValueBlockConsumer> front_;
  std::uint64_t back_previous_offset_ = 0;
  std::optional<value_block_consumer::ValueBlockConsumer> back_;
  bool front_loaded_ = false;
  bool back_loaded_ = false;
  ReadAhead front_ahead_;
  ReadAhead back_ahead_;
};

}  // namespace sedgeline::segment::reader
