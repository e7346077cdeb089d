#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "sedgeline/segment/block.h"

namespace sedgeline::segment::value_block_consumer {

// A key-bounded view of one data block that can be consumed from both ends: entries lo to hi,
// both included.
class ValueBlockConsumer {
 public:
  ValueBlockConsumer() = default;
  static ValueBlockConsumer with_bounds(std::shared_ptr<const block::DataBlock> block,
                                        std::optional<std::string_view> start,
                                        std::optional<std::string_view> end);

  bool exhausted_front() const { return lo_ > hi_ || lo_ >= size(); }
  bool exhausted_back() const { return lo_ > hi_ || hi_ >= size(); }
  std::optional<InternalValue> next();
  std::optional<InternalValue> next_back();

 private:
  std::size_t size() const { return block_->size(); }

  std::shared_ptr<const block::DataBlock> block_;
  std::size_t lo_ = 1;
  std::size_t hi_ = 0;
};

}  // namespace sedgeline::segment::value_block_consumer
