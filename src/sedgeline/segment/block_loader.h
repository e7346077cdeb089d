#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// The name of a segment's file within its tree's folder, for error messages.
inline std::string segment_file(std::uint64_t segment_id) {
  return "segments/" + std::to_string(segment_id);
}

// Raw bytes of one stretch of a segment file, kept by a reader that walks the data blocks in
// order, so that the blocks next to the one it loaded come without a read of their own. The
// first read takes in two blocks' worth, each later one twice as much as the last, up to MAX.
class ReadAhead {
 public:
  static constexpr std::size_t MAX = 128 * 1024;

  // What is held from `offset` on; empty when the offset lies outside.
  std::string_view from(BlockOffset offset) const {
    if (offset < start_ || offset >= start_ + held_) return {};
    return {data_.get() + (offset - start_), static_cast<std::size_t>(start_ + held_ - offset)};
  }
  // Reads the stretch that holds the block at `offset` and the blocks after it (going forwards)
  // or before it (going backwards), within [0, region_end).
  fsio::IoResult<void> fill(fsio::ReadFile& file, BlockOffset offset, std::uint64_t region_end,
                            std::uint32_t first_read, bool backwards);

  // The file's mapping, once a read found the file mapped: the walk takes its later blocks from
  // it without going through the descriptor table. It keeps the mapping for as long as the walk
  // lasts, as the entries it yields do anyway.
  brindle::Slice mapping;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  BlockOffset start_ = 0;
  std::size_t held_ = 0;
  std::size_t last_read_ = 0;
};

// Loads the data block at `offset`, with its entry table, from the cache or the file; the block
// must end at or before `region_end`. Stores it in the cache when `cache` is set (in place of a
// cached one without its table). With a read-ahead, a block is taken from it when it holds the
// block, and a read from the file refills it, going forwards or backwards.
Result<std::shared_ptr<const block::DataBlock>> load_by_block_handle(
    const BlockSource& source, BlockOffset offset, std::uint64_t region_end, bool cache,
    ReadAhead* ahead = nullptr, bool backwards = false);

// Asks for the block at `offset` when the file is mapped, without waiting for it, and keeps the
// mapping in `ahead` for the load that follows. A block already in the cache may be asked for in
// vain: the cache is not searched twice.
void prefetch_block(const BlockSource& source, BlockOffset offset, ReadAhead& ahead);

// A data block as a walk from the front takes it: decoded whole, or opened for decoding entry by
// entry as it is walked.
using FrontBlock = std::variant<std::shared_ptr<const block::DataBlock>, block::ForwardCursor>;

// Loads the data block at `offset` like load_by_block_handle, for a walk going forwards: a block
// the cache does not hold with its table is opened for decoding entry by entry instead (a plain
// block of a mapped file in place, never cached; any other read from the file is cached without
// its table).
Result<FrontBlock> load_for_front_walk(const BlockSource& source, BlockOffset offset,
                                       std::uint64_t region_end, bool cache, ReadAhead* ahead);

// What a point read finds in the data block at `offset`: the first entry not below (key, seqno)
// in internal key order, if the block holds one, and the block's stored length, which says where
// the next block starts. A block without its table is decoded only up to the entry found; a block
// it has to read is stored in the cache without its table, except a plain block of a mapped file,
// which is searched in place.
struct BlockFind {
  std::optional<InternalValue> entry;
  std::uint32_t data_length = 0;
};
Result<BlockFind> find_by_block_handle(const BlockSource& source, BlockOffset offset,
                                       std::uint64_t region_end, std::string_view key, SeqNo seqno);
}  // namespace sedgeline::segment
