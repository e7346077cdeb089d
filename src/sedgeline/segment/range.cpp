#include "sedgeline/segment/range.h"

namespace sedgeline::segment::range {

Range::Range(std::shared_ptr<const inner::Inner> segment, Bound<brindle::Slice> lower,
             Bound<brindle::Slice> upper, bool cache)
    : segment_(std::move(segment)),
      reader_(segment_->source(), *segment_->block_index, segment_->offsets.index_block_ptr, cache),
      lower_(std::move(lower)),
      upper_(std::move(upper)) {}

Result<void> Range::initialize() {
  const auto& index = *segment_->block_index;
  BlockOffset front = 0;
  if (!lower_.is_unbounded()) {
    SEDGELINE_TRY(h, index.get_lowest_data_block_handle_containing_item(lower_.key.view()));
    if (!h) {
      empty_ = true;  // every key of the segment lies below the lower bound
    } else {
      front = h->offset;
    }
  }
  std::optional<BlockOffset> back;
  if (!upper_.is_unbounded()) {
    auto t = block_index::get_last_block_containing_key(index.top_level(), upper_.key.view());
    if (t) {
      SEDGELINE_TRY(index_block, index.load_index_block(*t));
      if (auto h =
              block_index::get_last_block_containing_key(index_block->items, upper_.key.view())) {
        back = h->offset;
      }
    }
  }
  // Without an upper bound the forward walk runs to the data end by itself: the last block is
  // looked up only once the backward walk starts.
  back_pending_ = !back && upper_.is_unbounded();
  if (!back && !back_pending_) SEDGELINE_CHECK(find_last_block());
  reader_.front_block_offset = front;
  if (back) reader_.back_block_offset = back;
  if (!lower_.is_unbounded()) reader_.start_key = lower_.key;
  if (!upper_.is_unbounded()) reader_.end_key = upper_.key;
  initialized_ = true;
  return {};
}

Result<void> Range::find_last_block() {
  SEDGELINE_TRY(last, segment_->block_index->get_last_data_block_handle());
  reader_.back_block_offset = last.offset;
  back_pending_ = false;
  return {};
}

bool Range::failed_to_start(std::optional<Item>& out, Result<void> r) {
  if (r) return false;
  // Without its bounds in the segment the walk has nowhere to go: one error, then the end.
  out.emplace(std::unexpected(std::move(r.error()).in_file(segment_file(segment_->metadata.id))));
  initialized_ = true;
  empty_ = true;
  return true;
}

bool Range::below_lower(std::string_view key) const {
  if (lower_.kind == BoundKind::Unbounded) return false;
  int c = key::compare_user_keys(key, lower_.key.view());
  return lower_.kind == BoundKind::Included ? c < 0 : c <= 0;
}

bool Range::above_upper(std::string_view key) const {
  if (upper_.kind == BoundKind::Unbounded) return false;
  int c = key::compare_user_keys(key, upper_.key.view());
  return upper_.kind == BoundKind::Included ? c > 0 : c >= 0;
}

void Range::fill_front(std::optional<Item>& out) {
  if (!initialized_ && failed_to_start(out, initialize())) return;
  if (empty_) return;
  for (;;) {
    reader_.fill_front(out);
    if (!out) {
      empty_ = true;  // ended at both ends
      return;
    }
    if (!*out) return;
    std::string_view key = (*out)->key.user_key.view();
    // Keys only grow from the front: once one is above the lower bound, all are.
    if (!front_inside_lower_) {
      if (below_lower(key)) {
        out.reset();
        continue;
      }
      front_inside_lower_ = true;
    }
    if (above_upper(key)) {
      out.reset();
      empty_ = true;
    }
    return;
  }
}

void Range::prefetch_front() {
  if (!initialized_ && !initialize()) return;
  if (!empty_) reader_.prefetch_front();
}

void Range::prefetch_back() {
  if (!initialized_ && !initialize()) return;
  if (empty_ || (back_pending_ && !find_last_block())) return;
  reader_.prefetch_back();
}

void Range::fill_back(std::optional<Item>& out) {
  if (!initialized_ && failed_to_start(out, initialize())) return;
  if (empty_) return;
  if (back_pending_ && failed_to_start(out, find_last_block())) return;
  for (;;) {
    reader_.fill_back(out);
    if (!out) {
      empty_ = true;  // ended at both ends
      return;
    }
    if (!*out) return;
    std::string_view key = (*out)->key.user_key.view();
    if (!back_inside_upper_) {
      if (above_upper(key)) {
        out.reset();
        continue;
      }
      back_inside_upper_ = true;
    }
    if (below_lower(key)) {
      out.reset();
      empty_ = true;
    }
    return;
  }
}

}  // namespace sedgeline::segment::range
