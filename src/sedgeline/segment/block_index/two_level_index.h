#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fsio/file_system.h"
#include "sedgeline/segment/block.h"
#include "sedgeline/segment/block_index/block_handle.h"

namespace sedgeline::segment::block_index {

using block_handle::KeyedBlockHandle;

// The last block that can hold a version of `key` among handles sorted by end key: the first
// whose end key is above it, or the last one when its end key equals the key.
std::optional<KeyedBlockHandle> get_last_block_containing_key(
    std::span<const KeyedBlockHandle> handles, std::string_view key);

// The end keys of a sorted run of handles, laid out for binary search: the eight bytes after the
// run's common prefix as big-endian numbers in one array, so that a search compares integers that
// lie together instead of following every handle to its key's bytes elsewhere. Only where two
// numbers tie are the keys themselves compared.
class EndKeySearch {
 public:
  EndKeySearch() = default;
  explicit EndKeySearch(std::span<const KeyedBlockHandle> handles);
  // The index of the first of `handles` (the run this was built from) whose end key is not below
  // `key`.
  std::size_t partition_below(std::span<const KeyedBlockHandle> handles,
                              std::string_view key) const;

 private:
  std::size_t prefix_ = 0;
  std::vector<std::uint64_t> words_;
};

namespace top_level {
// One handle per index block, read whole when a segment opens.
using TopLevelIndex = std::vector<KeyedBlockHandle>;
// Decodes a top-level index block from the start of `bytes`.
Result<TopLevelIndex> from_bytes(std::string_view bytes);
}  // namespace top_level

namespace two_level_index {

// The top-level index and every index block of a segment, read whole when the segment opens, so
// that a lookup touches neither the block cache nor the file. Index blocks take about a hundredth
// of the data they index and live as long as the segment, like its bloom filter.
class TwoLevelBlockIndex {
 public:
  // Decodes the index blocks the top-level index points to. `region` holds the file's bytes from
  // `region_start` (the segment's index_block_ptr) up to its top-level index.
  static Result<std::shared_ptr<const TwoLevelBlockIndex>> from_region(
      top_level::TopLevelIndex top_level, std::uint64_t region_start, std::string_view region);
  // Reads the index blocks and the top-level index block at `tli_ptr`, which must end by
  // `tli_region_end`, from the file.
  static Result<std::shared_ptr<const TwoLevelBlockIndex>> from_file(
      fsio::FileSystem& files, const std::filesystem::path& path, std::uint64_t index_block_ptr,
      std::uint64_t tli_ptr, std::uint64_t tli_region_end);

  // The first data block whose last key is not below `key`, held by the index; null when every
  // block's last key is. Lent rather than copied: a copy would touch the shared count of its key
  // twice on every seek and point read.
  Result<const KeyedBlockHandle*> get_lowest_data_block_handle_containing_item(
      std::string_view key) const;
  Result<KeyedBlockHandle> get_last_data_block_handle() const;
  const KeyedBlockHandle& first_data_block_handle() const;
  // The number of data blocks the index points to.
  std::size_t data_block_count() const;
  // The data block that follows, or precedes, the one at `offset` in the file; absent past the
  // last or before the first. A walk steps over a block it cannot read by these: the index was
  // verified when the segment opened, a damaged block's own header is not to be trusted.
  std::optional<BlockOffset> data_block_after(BlockOffset offset) const;
  std::optional<BlockOffset> data_block_before(BlockOffset offset) const;
  // The index block of a top-level handle.
  Result<std::shared_ptr<const block::IndexBlock>> load_index_block(
      const KeyedBlockHandle& handle) const;

  const top_level::TopLevelIndex& top_level() const { return top_level_; }

  // `blocks` holds the index block of each top-level handle, none of them empty.
  TwoLevelBlockIndex(top_level::TopLevelIndex top_level,
                     std::vector<std::shared_ptr<const block::IndexBlock>> blocks);

 private:
  top_level::TopLevelIndex top_level_;
  std::vector<std::shared_ptr<const block::IndexBlock>> blocks_;  // one per top-level handle
  EndKeySearch top_search_;
  std::vector<EndKeySearch> block_searches_;  // one per index block
};

}  // namespace two_level_index
}  // namespace sedgeline::segment::block_index
