#include "sedgeline/segment/reader.h"

#include "sedgeline/fatal.h"

namespace sedgeline::segment::reader {

using value_block_consumer::ValueBlockConsumer;

bool Reader::failed(std::optional<Item>& out, Result<void> r, BlockOffset offset) const {
  if (r) return false;
  out.emplace(
      std::unexpected(std::move(r.error()).in_block(segment_file(source_.segment_id), offset)));
  return true;
}

std::optional<std::string_view> Reader::start_view() const {
  if (start_key) return start_key->view();
  return std::nullopt;
}

std::optional<std::string_view> Reader::end_view() const {
  if (end_key) return end_key->view();
  return std::nullopt;
}

Result<void> Reader::load_front_block(BlockOffset offset) {
  SEDGELINE_TRY(b, load_for_front_walk(source_, offset, data_end_, cache_, &front_ahead_));
  if (auto* decoded = std::get_if<std::shared_ptr<const block::DataBlock>>(&b)) {
    front_stored_length_ = (*decoded)->header.data_length;
    front_ = ValueBlockConsumer::with_bounds(std::move(*decoded), start_view(), end_view());
  } else {
    auto& cursor = std::get<block::ForwardCursor>(b);
    std::uint32_t length = cursor.header().data_length;
    SEDGELINE_TRY(consumer,
                  ValueBlockConsumer::forwards(std::move(cursor), start_view(), end_view()));
    front_stored_length_ = length;
    front_ = std::move(consumer);
  }
  front_block_offset = offset;
  front_loaded_ = true;
  front_skipped_ = false;
  return {};
}

Result<void> Reader::load_back_block(BlockOffset offset, std::uint64_t end) {
  SEDGELINE_TRY(b, load_by_block_handle(source_, offset, end, cache_, &back_ahead_, true));
  back_ = ValueBlockConsumer::with_bounds(std::move(b), start_view(), end_view());
  back_block_offset = offset;
  back_loaded_ = true;
  return {};
}

Result<void> Reader::load_back() {
  if (!back_block_offset) fatal("no hi offset configured for segment reader");
  return load_back_block(*back_block_offset, data_end_);
}

void Reader::skip_front_block(BlockOffset offset) {
  front_ = ValueBlockConsumer();
  front_block_offset = offset;
  front_loaded_ = true;
  front_skipped_ = true;
  // Both walks may start in the same block: the other one is not to try it again.
  if (!back_loaded_ && back_block_offset == offset) skip_back_block(offset);
}

void Reader::skip_back_block(BlockOffset offset) {
  back_ = ValueBlockConsumer();
  back_block_offset = offset;
  back_loaded_ = true;
  if (!front_loaded_ && front_block_offset == offset) skip_front_block(offset);
}

BlockOffset Reader::after_front() const {
  if (!front_skipped_) return front_block_offset + front_stored_length_ + block::HEADER_SIZE;
  return index_->data_block_after(front_block_offset).value_or(data_end_);
}

void Reader::fill_front(std::optional<Item>& out) {
  if (!front_loaded_ && failed(out, load_front_block(front_block_offset), front_block_offset)) {
    return skip_front_block(front_block_offset);
  }
  front_->fill_front(out);
  if (out) return;
  if (back_block_offset && *back_block_offset <= front_block_offset) return;

  BlockOffset next = after_front();
  if (next >= data_end_) return;
  if (back_block_offset) {
    if (*back_block_offset == next) {
      // The back walk's block: its consumer serves both walks from here on.
      if (!back_loaded_ && failed(out, load_back(), next)) return skip_back_block(next);
      return back_->fill_front(out);
    }
    if (*back_block_offset < next) return;
  }
  if (failed(out, load_front_block(next), next)) return skip_front_block(next);
  // A block that starts beyond the end key ends the walk.
  front_->fill_front(out);
}

void Reader::fill_back(std::optional<Item>& out) {
  if (!back_loaded_ && failed(out, load_back(), back_block_offset.value_or(0))) {
    return skip_back_block(*back_block_offset);
  }
  for (;;) {
    if (*back_block_offset == front_block_offset) {
      // The front walk's block: its consumer serves both walks from here on.
      if (!front_loaded_ && failed(out, load_front_block(front_block_offset), front_block_offset)) {
        return skip_front_block(front_block_offset);
      }
      return front_->fill_back(out);
    }
    back_->fill_back(out);
    if (out) return;
    if (*back_block_offset < front_block_offset) return;
    // The index, not the back block's header, says where the block before starts: the header's
    // offset is not covered by the block's checksum.
    std::optional<BlockOffset> p = index_->data_block_before(*back_block_offset);
    if (!p || *p < front_block_offset) return;
    if (*p == front_block_offset) {
      back_block_offset = p;
      continue;
    }
    // The block before ends where the back block starts.
    if (failed(out, load_back_block(*p, *back_block_offset), *p)) return skip_back_block(*p);
  }
}

}  // namespace sedgeline::segment::reader
