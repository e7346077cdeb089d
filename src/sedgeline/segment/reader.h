#pragma once

#include <cstdint>
#include <optional>

#include "sedgeline/segment/block_loader.h"
#include "sedgeline/segment/value_block_consumer.h"

namespace sedgeline::segment::reader {

using Item = Result<InternalValue>;

// Walks a segment's data blocks forwards from the front block and backwards from the back
// block; the two walks share one consumer when they meet, so every entry is yielded once. A
// failed load is yielded as an error and moves nothing, so the call can be repeated.
class Reader {
 public:
  Reader(BlockSource source, std::uint64_t data_end, bool cache)
      : source_(source), data_end_(data_end), cache_(cache) {}

  std::optional<Item> next();
  std::optional<Item> next_back();

  std::optional<BlockOffset> back_block_offset;
  BlockOffset front_block_offset = 0;
  std::optional<brindle::Slice> start_key;
  std::optional<brindle::Slice> end_key;

  // Starts the front walk at an already loaded block.
  void set_front(BlockOffset offset, std::shared_ptr<const block::DataBlock> block,
                 value_block_consumer::ValueBlockConsumer consumer);

 private:
  // The block at `offset` for the front walk, or for the back walk ending at `end`.
  Result<std::shared_ptr<const block::DataBlock>> load_front_block(BlockOffset offset);
  Result<std::shared_ptr<const block::DataBlock>> load_back_block(BlockOffset offset,
                                                                  std::uint64_t end);
  value_block_consumer::ValueBlockConsumer consumer_for(std::shared_ptr<const block::DataBlock> b);
  std::optional<Item> load_front();
  std::optional<Item> load_back();
  std::optional<Item> take_front_of_back();
  std::optional<Item> take_back_of_front();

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
