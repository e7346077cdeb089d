/*
 * Turns a segment's top-level index and index blocks into an in-memory structure that maps a key,
 * or a file offset, to a data block. from_file reads both parts in one read and decodes the top
 * level, from_region then decodes one index block per top-level handle, and the constructor builds
 * a compact key search over each run of handles. A key lookup goes down two levels: the top-level
 * search picks an index block, and that block's own search picks the data block handle. The
 * top-level handles, the blocks and the block searches are parallel arrays, so one position must
 * mean the same index block in all three.
 */
#include "sedgeline/segment/block_index/two_level_index.h"

#include <algorithm>

namespace sedgeline::segment::block_index {

namespace {

// Up to eight bytes of `key` from `at` on, big-endian, missing bytes as zeros. A smaller number
// means a smaller key; equal numbers decide nothing.
std::uint64_t word_at(std::string_view key, std::size_t at) {
  // With `at` 3, "abcde" gives 0x6465000000000000. Zero padding makes "a" and "a\0" equal, which
  // is one reason a tie has to be settled on the keys themselves.
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    w <<= 8;
    // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed, which
    // would set the higher bits already gathered.
    if (at + i < key.size()) w |= static_cast<std::uint8_t>(key[at + i]);
  }
  return w;
}

}  // namespace

EndKeySearch::EndKeySearch(std::span<const KeyedBlockHandle> handles) {
  if (handles.empty()) return;
  std::string_view first = handles.front().end_key.view();
  std::string_view last = handles.back().end_key.view();
  // In a sorted run, whatever the first and last key share is shared by all keys between them, so
  // comparing these two is enough. "user17" and "user42" give a prefix of 4.
  auto [a, b] = std::ranges::mismatch(first, last);
  prefix_ = static_cast<std::size_t>(a - first.begin());
  words_.reserve(handles.size());
  for (const KeyedBlockHandle& h : handles) words_.push_back(word_at(h.end_key.view(), prefix_));
}

std::size_t EndKeySearch::partition_below(std::span<const KeyedBlockHandle> handles,
                                          std::string_view key) const {
  if (words_.empty()) return 0;
  // Every end key starts with the common prefix: a key below it is below them all, one above it
  // above them all.
  int c = key.substr(0, prefix_).compare(handles.front().end_key.view().substr(0, prefix_));
  if (c < 0) return 0;
  if (c > 0) return words_.size();
  // The words narrow the answer to the handles whose word equals the key's, and only those are
  // compared as keys. With end keys "user17" and "user42", the key "user3" ties with neither: lo
  // and hi both stand at 1, the range is empty and the result is 1.
  std::uint64_t w = word_at(key, prefix_);
  auto lo = std::ranges::lower_bound(words_, w);
  auto hi = std::upper_bound(lo, words_.end(), w);
  auto from = handles.begin() + (lo - words_.begin());
  auto to = handles.begin() + (hi - words_.begin());
  return static_cast<std::size_t>(
      std::partition_point(from, to,
                           [&](const KeyedBlockHandle& h) { return h.end_key.view() < key; }) -
      handles.begin());
}

std::optional<KeyedBlockHandle> get_last_block_containing_key(
    std::span<const KeyedBlockHandle> handles, std::string_view key) {
  if (handles.empty()) return std::nullopt;
  // Using <= steps past every end key equal to `key`, since its versions may run on into the next
  // block. For end keys b, d, d, f, the key d gives index 3, the block ending in f.
  auto i = static_cast<std::size_t>(
      std::partition_point(handles.begin(), handles.end(),
                           [&](const KeyedBlockHandle& h) { return h.end_key.view() <= key; }) -
      handles.begin());
  if (i == 0) return handles.front();
  if (i == handles.size()) {
    if (handles.back().end_key.view() == key) return handles.back();
    return std::nullopt;
  }
  return handles[i];
}

namespace top_level {

Result<TopLevelIndex> from_bytes(std::string_view bytes) {
  SEDGELINE_TRY(block, block::parse_index_block(bytes));
  return block->items;
}

}  // namespace top_level

namespace two_level_index {

// The member order in the class matters: top_search_ is built from top_level_, which must already
// hold the moved handles.
TwoLevelBlockIndex::TwoLevelBlockIndex(top_level::TopLevelIndex top_level,
                                       std::vector<std::shared_ptr<const block::IndexBlock>> blocks)
    : top_level_(std::move(top_level)), blocks_(std::move(blocks)), top_search_(top_level_) {
  block_searches_.reserve(blocks_.size());
  for (const auto& block : blocks_) block_searches_.emplace_back(block->items);
}

Result<std::shared_ptr<const TwoLevelBlockIndex>> TwoLevelBlockIndex::from_region(
    top_level::TopLevelIndex top_level, std::uint64_t region_start, std::string_view region) {
  std::vector<std::shared_ptr<const block::IndexBlock>> blocks;
  blocks.reserve(top_level.size());
  for (const KeyedBlockHandle& h : top_level) {
    // The first test keeps the unsigned subtraction from wrapping. With region_start 1000 and 200
    // bytes, offsets 1000 to 1199 pass and 1200 is refused.
    if (h.offset < region_start || h.offset - region_start >= region.size()) {
      return std::unexpected(coding::DecodeError::eof());
    }
    SEDGELINE_TRY(block, block::parse_index_block(region.substr(h.offset - region_start)));
    // Lookups rely on every index block holding a handle.
    if (block->items.empty()) return std::unexpected(coding::DecodeError::invalid_header("Block"));
    blocks.push_back(std::move(block));
  }
  return std::make_shared<const TwoLevelBlockIndex>(std::move(top_level), std::move(blocks));
}

Result<std::shared_ptr<const TwoLevelBlockIndex>> TwoLevelBlockIndex::from_file(
    fsio::FileSystem& files, const std::filesystem::path& path, std::uint64_t index_block_ptr,
    std::uint64_t tli_ptr, std::uint64_t tli_region_end) {
  // Guards the subtractions below against wrapping and ensures the top-level part has at least one
  // byte. For pointers 1000, 1400 and 1500, 500 bytes are read: the first 400 hold index blocks,
  // the rest the top-level index.
  if (index_block_ptr > tli_ptr || tli_ptr >= tli_region_end) {
    return std::unexpected(coding::DecodeError::eof());
  }
  SEDGELINE_TRY(file, files.open_read(path));
  std::string bytes(tli_region_end - index_block_ptr, '\0');
  SEDGELINE_CHECK(file->read_exact_at(index_block_ptr, bytes.data(), bytes.size()));
  std::string_view all(bytes);
  SEDGELINE_TRY(top, top_level::from_bytes(all.substr(tli_ptr - index_block_ptr)));
  return from_region(std::move(top), index_block_ptr, all.substr(0, tli_ptr - index_block_ptr));
}

Result<std::shared_ptr<const block::IndexBlock>> TwoLevelBlockIndex::load_index_block(
    const KeyedBlockHandle& handle) const {
  // Index blocks lie in the file in the order of their handles.
  auto it =
      std::partition_point(top_level_.begin(), top_level_.end(),
                           [&](const KeyedBlockHandle& h) { return h.offset < handle.offset; });
  // The search yields the first offset not below the one asked for, so an offset that belongs to
  // no index block is caught here. The handle's end key plays no part.
  if (it == top_level_.end() || it->offset != handle.offset) {
    return std::unexpected(coding::DecodeError::invalid_header("Block"));
  }
  return blocks_[static_cast<std::size_t>(it - top_level_.begin())];
}

Result<const KeyedBlockHandle*> TwoLevelBlockIndex::get_lowest_data_block_handle_containing_item(
    std::string_view key) const {
  std::size_t i = top_search_.partition_below(top_level_, key);
  if (i == top_level_.size()) return nullptr;
  const auto& items = blocks_[i]->items;
  std::size_t j = block_searches_[i].partition_below(items, key);
  if (j == items.size()) return nullptr;
  // Points into a block owned by blocks_, so it must not outlive this index.
  return &items[j];
}

Result<KeyedBlockHandle> TwoLevelBlockIndex::get_last_data_block_handle() const {
  // Opening refuses an empty top-level index and empty index blocks.
  return blocks_.back()->items.back();
}

const KeyedBlockHandle& TwoLevelBlockIndex::first_data_block_handle() const {
  return blocks_.front()->items.front();
}

std::size_t TwoLevelBlockIndex::data_block_count() const {
  std::size_t n = 0;
  for (const auto& block : blocks_) n += block->items.size();
  return n;
}

// Finds the first index block whose last offset is above `offset`, so the inner search is sure to
// find a handle. With blocks {0, 100} and {200, 300}, 100 leads to 200, and so would 150, which is
// no block's offset.
std::optional<BlockOffset> TwoLevelBlockIndex::data_block_after(BlockOffset offset) const {
  // Data blocks lie in the file in key order, as their handles do.
  auto block = std::partition_point(blocks_.begin(), blocks_.end(), [&](const auto& b) {
    return b->items.back().offset <= offset;
  });
  if (block == blocks_.end()) return std::nullopt;
  const auto& items = (*block)->items;
  return std::partition_point(items.begin(), items.end(),
                              [&](const KeyedBlockHandle& h) { return h.offset <= offset; })
      ->offset;
}

std::optional<BlockOffset> TwoLevelBlockIndex::data_block_before(BlockOffset offset) const {
  auto block = std::partition_point(blocks_.begin(), blocks_.end(), [&](const auto& b) {
    return b->items.front().offset < offset;
  });
  // Past this check the preceding index block starts below `offset`, so std::prev(h) below has a
  // handle to step back to. With blocks {0, 100} and {200, 300}, 200 leads to 100 and 0 to
  // nullopt.
  if (block == blocks_.begin()) return std::nullopt;
  const auto& items = (*std::prev(block))->items;
  auto h = std::partition_point(items.begin(), items.end(),
                                [&](const KeyedBlockHandle& h) { return h.offset < offset; });
  return std::prev(h)->offset;
}

}  // namespace two_level_index
}  // namespace sedgeline::segment::block_index
