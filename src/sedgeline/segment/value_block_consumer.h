#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "sedgeline/double_ended.h"
#include "sedgeline/segment/block.h"

namespace sedgeline::segment::value_block_consumer {

// A key-bounded view of one data block that can be consumed from both ends.
//
// A decoded block is consumed through its entry table: entries lo to hi, both included. A block
// opened for a walk from the front is decoded entry by entry as the front takes them; the first
// take from the back decodes it whole and goes on from the table.
class ValueBlockConsumer : public NextFromFill<ValueBlockConsumer> {
 public:
  ValueBlockConsumer() = default;
  static ValueBlockConsumer with_bounds(std::shared_ptr<const block::DataBlock> block,
                                        std::optional<std::string_view> start,
                                        std::optional<std::string_view> end);
  // Decodes up to the first entry not below `start`. The end key must outlive the consumer.
  static Result<ValueBlockConsumer> forwards(block::ForwardCursor cursor,
                                             std::optional<std::string_view> start,
                                             std::optional<std::string_view> end);

  // Fills an empty slot with the next entry at either end; nothing once the ends have met or
  // passed a bound. An entry that fails to decode is yielded as an error and ends the block.
  void fill_front(std::optional<Item>& out);
  void fill_back(std::optional<Item>& out);

 private:
  std::size_t size() const { return block_->size(); }
  bool exhausted_front() const { return lo_ > hi_ || lo_ >= size(); }
  bool exhausted_back() const { return lo_ > hi_ || hi_ >= size(); }
  void fill_forwards(std::optional<Item>& out);
  // Leaves the entry-by-entry walk for the table, at the entry the front would take next.
  Result<void> decode_whole();

  std::shared_ptr<const block::DataBlock> block_;
  std::size_t lo_ = 1;
  std::size_t hi_ = 0;

  // The entry-by-entry walk, while there is one.
  std::optional<block::ForwardCursor> cursor_;
  std::optional<std::string_view> end_;
  bool current_pending_ = false;  // the cursor's current entry is still to be taken
  bool front_ended_ = false;
};

}  // namespace sedgeline::segment::value_block_consumer
