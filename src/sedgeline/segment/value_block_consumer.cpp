#include "sedgeline/segment/value_block_consumer.h"

#include <algorithm>

namespace sedgeline::segment::value_block_consumer {

ValueBlockConsumer ValueBlockConsumer::with_bounds(std::shared_ptr<const block::DataBlock> block,
                                                   std::optional<std::string_view> start,
                                                   std::optional<std::string_view> end) {
  ValueBlockConsumer c;
  const auto& items = block->items;
  std::size_t n = items.size();
  auto key_of = [&](std::size_t i) { return items[i].key.user_key.view(); };
  c.lo_ = 0;
  // Most blocks of a range lie wholly inside it: one comparison settles that.
  if (start && n > 0 && key::compare_user_keys(key_of(0), *start) < 0) {
    c.lo_ = static_cast<std::size_t>(
        std::partition_point(items.begin(), items.end(),
                             [&](const InternalValue& v) {
                               return key::compare_user_keys(v.key.user_key.view(), *start) < 0;
                             }) -
        items.begin());
  }
  // Blocks are never empty (decoding refuses them).
  c.hi_ = n - 1;
  if (end && n > 0 && key::compare_user_keys(key_of(n - 1), *end) > 0) {
    auto i = static_cast<std::size_t>(
        std::partition_point(items.begin(), items.end(),
                             [&](const InternalValue& v) {
                               return key::compare_user_keys(v.key.user_key.view(), *end) <= 0;
                             }) -
        items.begin());
    if (i == 0) {
      c.lo_ = 1;
      c.hi_ = 0;
    } else {
      c.hi_ = i - 1;
    }
  }
  c.block_ = std::move(block);
  return c;
}

std::optional<InternalValue> ValueBlockConsumer::next() {
  if (!block_ || exhausted_front()) return std::nullopt;
  return block_->items[lo_++];
}

std::optional<InternalValue> ValueBlockConsumer::next_back() {
  if (!block_ || exhausted_back()) return std::nullopt;
  InternalValue v = block_->items[hi_];
  if (hi_ == 0) {
    ++lo_;
  } else {
    --hi_;
  }
  return v;
}

}  // namespace sedgeline::segment::value_block_consumer
