#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sedgeline/segment/block_index/block_handle.h"
#include "sedgeline/segment/block_loader.h"

namespace sedgeline::segment::block_index {

using block_handle::KeyedBlockHandle;

// The last block that can hold a version of `key` among handles sorted by end key: the first
// whose end key is above it, or the last one when its end key equals the key.
std::optional<KeyedBlockHandle> get_last_block_containing_key(
    std::span<const KeyedBlockHandle> handles, std::string_view key);

namespace top_level {
// One handle per index block, read whole when a segment opens.
using TopLevelIndex = std::vector<KeyedBlockHandle>;
// Reads the top-level index block at `offset`; the block must end by `region_end`.
Result<TopLevelIndex> from_file(const std::filesystem::path& path, std::uint64_t offset,
                                std::uint64_t region_end);
// Decodes a top-level index block from the start of `bytes`.
Result<TopLevelIndex> from_bytes(std::string_view bytes);
}  // namespace top_level

namespace two_level_index {

// Top-level index in memory; index blocks through the block cache.
class TwoLevelBlockIndex {
 public:
  TwoLevelBlockIndex(top_level::TopLevelIndex top_level, BlockSource source,
                     std::uint64_t index_region_end)
      : top_level_(std::move(top_level)), source_(source), index_region_end_(index_region_end) {}

  static Result<std::shared_ptr<const TwoLevelBlockIndex>> from_file(
      const std::filesystem::path& path, std::uint64_t tli_ptr, std::uint64_t tli_region_end,
      BlockSource source);

  // The first data block whose last key is not below `key`.
  Result<std::optional<KeyedBlockHandle>> get_lowest_data_block_handle_containing_item(
      std::string_view key) const;
  Result<KeyedBlockHandle> get_last_data_block_handle() const;
  Result<std::shared_ptr<const block::IndexBlock>> load_index_block(
      const KeyedBlockHandle& handle) const;

  const top_level::TopLevelIndex& top_level() const { return top_level_; }
  const BlockSource& source() const { return source_; }

 private:
  top_level::TopLevelIndex top_level_;
  BlockSource source_;
  std::uint64_t index_region_end_;  // tli_ptr: index blocks end there
};

}  // namespace two_level_index
}  // namespace sedgeline::segment::block_index
