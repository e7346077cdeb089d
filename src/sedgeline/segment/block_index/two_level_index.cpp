#include "sedgeline/segment/block_index/two_level_index.h"

#include <algorithm>

namespace sedgeline::segment::block_index {

namespace {
std::size_t partition_below(std::span<const KeyedBlockHandle> handles, std::string_view key) {
  return static_cast<std::size_t>(
      std::partition_point(handles.begin(), handles.end(),
                           [&](const KeyedBlockHandle& h) { return h.end_key.view() < key; }) -
      handles.begin());
}
}  // namespace

std::optional<KeyedBlockHandle> get_last_block_containing_key(
    std::span<const KeyedBlockHandle> handles, std::string_view key) {
  if (handles.empty()) return std::nullopt;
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

Result<TopLevelIndex> from_file(const std::filesystem::path& path, std::uint64_t offset,
                                std::uint64_t region_end) {
  if (offset >= region_end) return std::unexpected(coding::DecodeError::eof());
  SEDGELINE_TRY(file, file::current().open_read(path));
  std::string bytes(region_end - offset, '\0');
  SEDGELINE_CHECK(file->read_exact_at(offset, bytes.data(), bytes.size()));
  return from_bytes(bytes);
}

}  // namespace top_level

namespace two_level_index {

Result<std::shared_ptr<const TwoLevelBlockIndex>> TwoLevelBlockIndex::from_file(
    const std::filesystem::path& path, std::uint64_t tli_ptr, std::uint64_t tli_region_end,
    BlockSource source) {
  SEDGELINE_TRY(top, top_level::from_file(path, tli_ptr, tli_region_end));
  return std::make_shared<const TwoLevelBlockIndex>(std::move(top), source, tli_ptr);
}

Result<std::shared_ptr<const block::IndexBlock>> TwoLevelBlockIndex::load_index_block(
    const KeyedBlockHandle& handle) const {
  return segment::load_index_block(source_, handle.offset, index_region_end_);
}

Result<std::optional<KeyedBlockHandle>>
TwoLevelBlockIndex::get_lowest_data_block_handle_containing_item(std::string_view key) const {
  std::size_t i = partition_below(top_level_, key);
  if (i == top_level_.size()) return std::nullopt;
  SEDGELINE_TRY(index_block, load_index_block(top_level_[i]));
  std::size_t j = partition_below(index_block->items, key);
  if (j == index_block->items.size()) return std::nullopt;
  return index_block->items[j];
}

Result<KeyedBlockHandle> TwoLevelBlockIndex::get_last_data_block_handle() const {
  // Opening refuses an empty top-level index and block decoding refuses empty blocks.
  SEDGELINE_TRY(index_block, load_index_block(top_level_.back()));
  return index_block->items.back();
}

}  // namespace two_level_index
}  // namespace sedgeline::segment::block_index
