#include "sedgeline/segment/range.h"

namespace sedgeline::segment::range {

Range::Range(std::shared_ptr<const inner::Inner> segment, Bound<brindle::Slice> lower,
             Bound<brindle::Slice> upper, bool cache)
    : segment_(std::move(segment)),
      reader_(segment_->source(), segment_->offsets.index_block_ptr, cache),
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
  if (!back) {
    SEDGELINE_TRY(last, index.get_last_data_block_handle());
    back = last.offset;
  }
  reader_.front_block_offset = front;
  reader_.back_block_offset = back;
  if (!lower_.is_unbounded()) reader_.start_key = lower_.key;
  if (!upper_.is_unbounded()) reader_.end_key = upper_.key;
  initialized_ = true;
  return {};
}

bool Range::below_lower(std::string_view key) const {
  switch (lower_.kind) {
    case BoundKind::Included:
      return key < lower_.key.view();
    case BoundKind::Excluded:
      return key <= lower_.key.view();
    case BoundKind::Unbounded:
      return false;
  }
  return false;
}

bool Range::above_upper(std::string_view key) const {
  switch (upper_.kind) {
    case BoundKind::Included:
      return key > upper_.key.view();
    case BoundKind::Excluded:
      return key >= upper_.key.view();
    case BoundKind::Unbounded:
      return false;
  }
  return false;
}

std::optional<Item> Range::next() {
  if (!initialized_) {
    if (auto r = initialize(); !r) return Item(std::unexpected(r.error()));
  }
  if (empty_) return std::nullopt;
  for (;;) {
    auto item = reader_.next();
    if (!item) {
      empty_ = true;  // ended at both ends
      return item;
    }
    if (!*item) return item;
    std::string_view key = (*item)->key.user_key.view();
    if (below_lower(key)) continue;
    if (above_upper(key)) {
      empty_ = true;
      return std::nullopt;
    }
    return item;
  }
}

std::optional<Item> Range::next_back() {
  if (!initialized_) {
    if (auto r = initialize(); !r) return Item(std::unexpected(r.error()));
  }
  if (empty_) return std::nullopt;
  for (;;) {
    auto item = reader_.next_back();
    if (!item) {
      empty_ = true;  // ended at both ends
      return item;
    }
    if (!*item) return item;
    std::string_view key = (*item)->key.user_key.view();
    if (above_upper(key)) continue;
    if (below_lower(key)) {
      empty_ = true;
      return std::nullopt;
    }
    return item;
  }
}

}  // namespace sedgeline::segment::range
