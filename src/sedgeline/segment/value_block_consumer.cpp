#include "sedgeline/segment/value_block_consumer.h"

#include <algorithm>

namespace sedgeline::segment::value_block_consumer {

ValueBlockConsumer ValueBlockConsumer::with_bounds(std::shared_ptr<const block::DataBlock> block,
                                                   std::optional<std::string_view> start,
                                                   std::optional<std::string_view> end) {
  ValueBlockConsumer c;
  const block::DataBlock& b = *block;
  std::size_t n = b.size();
  // The number of leading entries whose key passes the test.
  auto count_while = [&](auto below) {
    std::size_t lo = 0, len = n;
    while (len > 0) {
      std::size_t half = len / 2;
      if (below(b.key(lo + half))) {
        lo += half + 1;
        len -= half + 1;
      } else {
        len = half;
      }
    }
    return lo;
  };
  c.lo_ = 0;
  // Most blocks of a range lie wholly inside it: one comparison settles that.
  if (start && n > 0 && key::compare_user_keys(b.key(0), *start) < 0) {
    c.lo_ = count_while([&](std::string_view k) { return key::compare_user_keys(k, *start) < 0; });
  }
  // Blocks are never empty (decoding refuses them).
  c.hi_ = n - 1;
  if (end && n > 0 && key::compare_user_keys(b.key(n - 1), *end) > 0) {
    auto i = count_while([&](std::string_view k) { return key::compare_user_keys(k, *end) <= 0; });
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
  return block_->item(lo_++);
}

std::optional<InternalValue> ValueBlockConsumer::next_back() {
  if (!block_ || exhausted_back()) return std::nullopt;
  InternalValue v = block_->item(hi_);
  if (hi_ == 0) {
    ++lo_;
  } else {
    --hi_;
  }
  return v;
}

}  // namespace sedgeline::segment::value_block_consumer
