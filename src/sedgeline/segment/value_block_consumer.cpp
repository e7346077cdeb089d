/*
 * Hands out the entries of one data block between two optional inclusive key bounds, from either
 * end. With an entry table it keeps an index window that shrinks as entries are taken. With a
 * cursor it decodes in step with the front, and the first take from the back switches to the
 * table, carrying over how far the front has come. A decoding error leaves the consumer in its
 * empty default state.
 */
#include "sedgeline/segment/value_block_consumer.h"

#include <algorithm>

#include "sedgeline/fatal.h"

namespace sedgeline::segment::value_block_consumer {

ValueBlockConsumer ValueBlockConsumer::with_bounds(std::shared_ptr<const block::DataBlock> block,
                                                   std::optional<std::string_view> start,
                                                   std::optional<std::string_view> end) {
  ValueBlockConsumer c;
  const block::DataBlock& b = *block;
  if (!b.tabled()) fatal("data block consumed without its entry table");
  std::size_t n = b.size();
  // The number of leading entries whose key passes the test.
  auto count_while = [&](auto below) {
    // Binary search for the first entry that fails the test, which must hold for a prefix of the
    // sorted keys. With keys a, c, e, g, start b gives 1 and end f gives 3, so hi_ becomes 2 and
    // the window is c to e.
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
    // No key is at or below the end. hi_ is unsigned, so i - 1 would wrap; lo_ above hi_ marks the
    // window empty instead.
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

Result<ValueBlockConsumer> ValueBlockConsumer::forwards(block::ForwardCursor cursor,
                                                        std::optional<std::string_view> start,
                                                        std::optional<std::string_view> end) {
  ValueBlockConsumer c;
  c.cursor_.emplace(std::move(cursor));
  c.end_ = end;
  if (start) {
    while (!c.cursor_->done()) {
      SEDGELINE_CHECK(c.cursor_->advance());
      if (key::compare_user_keys(c.cursor_->key(), *start) >= 0) {
        // This entry is already decoded but not taken; without the mark the first fill would
        // advance past it.
        c.current_pending_ = true;
        break;
      }
    }
  }
  return c;
}

void ValueBlockConsumer::fill_forwards(std::optional<Item>& out) {
  if (front_ended_) return;
  if (!current_pending_) {
    if (cursor_->done()) {
      front_ended_ = true;
      return;
    }
    if (auto r = cursor_->advance(); !r) {
      // The rest of the block cannot be told apart from damage: it is given up at both ends.
      out.emplace(std::unexpected(std::move(r.error())));
      *this = ValueBlockConsumer();
      return;
    }
  }
  if (end_ && key::compare_user_keys(cursor_->key(), *end_) > 0) {
    front_ended_ = true;
    return;
  }
  current_pending_ = false;
  out.emplace(cursor_->item());
}

Result<void> ValueBlockConsumer::decode_whole() {
  SEDGELINE_TRY(block, cursor_->decode_whole());
  // A pending entry is counted back: with three decoded and the third pending, the front resumes
  // at index 2. This must be read before the assignment below, which drops the cursor.
  std::size_t front = front_ended_ ? block->size() : cursor_->index() - (current_pending_ ? 1 : 0);
  *this = with_bounds(std::move(block), std::nullopt, end_);
  lo_ = std::max(lo_, front);
  return {};
}

void ValueBlockConsumer::fill_front(std::optional<Item>& out) {
  if (cursor_) return fill_forwards(out);
  if (!block_ || exhausted_front()) return;
  out.emplace(block_->item(lo_++));
}

void ValueBlockConsumer::fill_back(std::optional<Item>& out) {
  if (cursor_) {
    if (auto r = decode_whole(); !r) {
      out.emplace(std::unexpected(std::move(r.error())));
      *this = ValueBlockConsumer();  // nothing more is taken from this block at either end
      return;
    }
  }
  if (!block_ || exhausted_back()) return;
  out.emplace(block_->item(hi_));
  // Index 0 was the last entry left, so lo_ is 0 too; raising it closes the window without
  // wrapping hi_.
  if (hi_ == 0) {
    ++lo_;
  } else {
    --hi_;
  }
}

}  // namespace sedgeline::segment::value_block_consumer
