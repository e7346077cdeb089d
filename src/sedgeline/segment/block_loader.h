#pragma once

#include <cstdint>
#include <memory>

#include "sedgeline/block_cache.h"
#include "sedgeline/descriptor_table.h"
#include "sedgeline/segment/block.h"

namespace sedgeline::segment {

// Where the blocks of one segment come from: the shared cache and descriptor table, keyed by
// (tree id, segment id).
struct BlockSource {
  static constexpr std::uint32_t MAX_FIRST_READ = 32768;

  descriptor_table::FileDescriptorTable* descriptor_table = nullptr;
  block_cache::BlockCache* block_cache = nullptr;
  std::uint64_t tree_id = 0;
  std::uint64_t segment_id = 0;
  // Bytes read at once for a block whose size is not known yet: enough for most of the
  // segment's blocks, so that one read brings a block in without copying much beyond it. A
  // larger block takes a second read.
  std::uint32_t first_read = 8192;
};

// Loads the data block at `offset` from the cache or the file; the block must end at or before
// `region_end`. Stores it in the cache when `cache` is set.
Result<std::shared_ptr<const block::DataBlock>> load_by_block_handle(const BlockSource& source,
                                                                     BlockOffset offset,
                                                                     std::uint64_t region_end,
                                                                     bool cache);
// The same for an index block; index blocks are always cached.
Result<std::shared_ptr<const block::IndexBlock>> load_index_block(const BlockSource& source,
                                                                  BlockOffset offset,
                                                                  std::uint64_t region_end);

}  // namespace sedgeline::segment
