#include "sedgeline/segment/reader.h"

#include "sedgeline/fatal.h"

namespace sedgeline::segment::reader {

using value_block_consumer::ValueBlockConsumer;

namespace {
std::optional<Item> wrap(std::optional<InternalValue> v) {
  if (!v) return std::nullopt;
  return Item(std::move(*v));
}
Item broken_chain() { return std::unexpected(coding::DecodeError::invalid_header("Block")); }
}  // namespace

Result<std::shared_ptr<const block::DataBlock>> Reader::load_front_block(BlockOffset offset) {
  return load_by_block_handle(source_, offset, data_end_, cache_, &front_ahead_, false);
}

Result<std::shared_ptr<const block::DataBlock>> Reader::load_back_block(BlockOffset offset,
                                                                        std::uint64_t end) {
  return load_by_block_handle(source_, offset, end, cache_, &back_ahead_, true);
}

ValueBlockConsumer Reader::consumer_for(std::shared_ptr<const block::DataBlock> b) {
  std::optional<std::string_view> start, end;
  if (start_key) start = start_key->view();
  if (end_key) end = end_key->view();
  return ValueBlockConsumer::with_bounds(std::move(b), start, end);
}

void Reader::set_front(BlockOffset offset, std::shared_ptr<const block::DataBlock> block,
                       ValueBlockConsumer consumer) {
  front_block_offset = offset;
  front_stored_length_ = block->header.data_length;
  front_ = std::move(consumer);
  front_loaded_ = true;
}

std::optional<Item> Reader::load_front() {
  auto b = load_front_block(front_block_offset);
  if (!b) return Item(std::unexpected(b.error()));
  front_stored_length_ = (*b)->header.data_length;
  front_ = consumer_for(std::move(*b));
  front_loaded_ = true;
  return std::nullopt;
}

std::optional<Item> Reader::load_back() {
  if (!back_block_offset) fatal("no hi offset configured for segment reader");
  auto b = load_back_block(*back_block_offset, data_end_);
  if (!b) return Item(std::unexpected(b.error()));
  back_previous_offset_ = (*b)->header.previous_block_offset;
  back_ = consumer_for(std::move(*b));
  back_loaded_ = true;
  return std::nullopt;
}

std::optional<Item> Reader::take_front_of_back() {
  if (!back_loaded_) {
    if (auto err = load_back()) return err;
  }
  return wrap(back_->next());
}

std::optional<Item> Reader::take_back_of_front() {
  if (!front_loaded_) {
    if (auto err = load_front()) return err;
  }
  return wrap(front_->next_back());
}

std::optional<Item> Reader::next() {
  if (!front_loaded_) {
    if (auto err = load_front()) return err;
  }
  if (!front_->exhausted_front()) return wrap(front_->next());
  if (back_block_offset && *back_block_offset <= front_block_offset) return std::nullopt;

  BlockOffset next = front_block_offset + front_stored_length_ + block::HEADER_SIZE;
  if (next >= data_end_) return std::nullopt;
  if (back_block_offset) {
    if (*back_block_offset == next) return take_front_of_back();
    if (*back_block_offset < next) return std::nullopt;
  }
  auto b = load_front_block(next);
  if (!b) return Item(std::unexpected(b.error()));
  front_stored_length_ = (*b)->header.data_length;
  front_ = consumer_for(std::move(*b));
  front_block_offset = next;
  // A block that starts beyond the end key ends the walk.
  return wrap(front_->next());
}

std::optional<Item> Reader::next_back() {
  if (!back_loaded_) {
    if (auto err = load_back()) return err;
  }
  for (;;) {
    if (*back_block_offset == front_block_offset) return take_back_of_front();
    if (!back_->exhausted_back()) return wrap(back_->next_back());
    if (*back_block_offset == 0 || *back_block_offset < front_block_offset) return std::nullopt;
    BlockOffset p = back_previous_offset_;
    // Previous-block offsets strictly decrease; anything else is damage, not a loop.
    if (p >= *back_block_offset) return broken_chain();
    if (p < front_block_offset) return std::nullopt;
    if (p == front_block_offset) {
      back_block_offset = p;
      continue;
    }
    // The block before ends where the back block starts.
    auto b = load_back_block(p, *back_block_offset);
    if (!b) return Item(std::unexpected(b.error()));
    back_previous_offset_ = (*b)->header.previous_block_offset;
    back_ = consumer_for(std::move(*b));
    back_block_offset = p;
  }
}

}  // namespace sedgeline::segment::reader
