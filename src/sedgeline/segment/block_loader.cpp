#include "sedgeline/segment/block_loader.h"

#include <algorithm>
#include <cstring>

#include "sedgeline/fatal.h"

namespace sedgeline::segment {

namespace {

// A block's header and stored payload, as read.
struct RawBlock {
  block::Header header;
  brindle::Slice stored;
  bool mapped = false;  // the payload is shared with a mapped file
};

// The header of the block at `offset` from its first bytes `held`, checked to lie in the region.
Result<block::Header> header_of(BlockOffset offset, std::uint64_t region_end,
                                std::string_view held) {
  if (held.size() < block::HEADER_SIZE) return std::unexpected(IoError::eof());
  coding::ByteReader r(held.substr(0, block::HEADER_SIZE));
  SEDGELINE_TRY(header, block::Header::decode_from(r));
  if (header.data_length > region_end - offset - block::HEADER_SIZE) {
    return std::unexpected(coding::DecodeError::eof());
  }
  return header;
}

// Header and stored payload of the block at `offset`, whose first bytes `held` have been read
// already; what is missing of the payload is read from the file, if one is given.
Result<RawBlock> take_block(fsio::ReadFile* file, BlockOffset offset, std::uint64_t region_end,
                            std::string_view held) {
  SEDGELINE_TRY(header, header_of(offset, region_end, held));
  brindle::Slice stored = brindle::Slice::for_overwrite(header.data_length);
  std::size_t have = std::min<std::size_t>(held.size() - block::HEADER_SIZE, header.data_length);
  if (have > 0) std::memcpy(stored.mutable_data(), held.data() + block::HEADER_SIZE, have);
  if (have < header.data_length) {
    if (file == nullptr) fatal("block read from a read-ahead without its file");
    auto rest = file->read_exact_at(offset + block::HEADER_SIZE + have,
                                    stored.mutable_data() + have, header.data_length - have);
    if (!rest) return std::unexpected(rest.error());
  }
  return RawBlock{header, std::move(stored)};
}

// Whether `held`, read from `offset`, starts with a whole block of the region.
bool holds_block(BlockOffset offset, std::uint64_t region_end, std::string_view held) {
  auto header = header_of(offset, region_end, held);
  return header && header->data_length <= held.size() - block::HEADER_SIZE;
}

// Header and stored payload of the block at `offset` of a mapped file `whole`.
Result<RawBlock> mapped_block(const brindle::Slice& whole, BlockOffset offset,
                              std::uint64_t region_end, ReadAhead* ahead, bool backwards) {
  if (offset >= whole.size()) return std::unexpected(IoError::eof());
  std::string_view held = whole.view().substr(offset, region_end - offset);
  SEDGELINE_TRY(header, header_of(offset, region_end, held));
  if (header.data_length > held.size() - block::HEADER_SIZE) {
    return std::unexpected(IoError::eof());  // a file shorter than its trailer says
  }
  // A walk crosses into the block next to this one soon: that block's header is asked for
  // now, so that the step across does not wait on memory.
  if (ahead != nullptr) {
    std::uint64_t next =
        backwards ? header.previous_block_offset : offset + block::HEADER_SIZE + header.data_length;
    if (next < whole.size()) __builtin_prefetch(whole.data() + next);
  }
  return RawBlock{header, whole.sub(offset + block::HEADER_SIZE, header.data_length), true};
}

// Header and stored payload of the block at `offset`: shared with the file when it is mapped,
// else in one read when the block is small.
Result<RawBlock> read_block(const BlockSource& source, BlockOffset offset, std::uint64_t region_end,
                            ReadAhead* ahead, bool backwards) {
  if (offset >= region_end || region_end - offset < block::HEADER_SIZE) {
    return std::unexpected(coding::DecodeError::eof());
  }
  if (ahead != nullptr && holds_block(offset, region_end, ahead->from(offset))) {
    return take_block(nullptr, offset, region_end, ahead->from(offset));
  }
  if (ahead != nullptr && !ahead->mapping.empty()) {
    return mapped_block(ahead->mapping, offset, region_end, ahead, backwards);
  }
  SEDGELINE_TRY(guard, source.descriptor_table->access({source.tree_id, source.segment_id}));
  if (!guard) fatal("should acquire file handle");
  fsio::ReadFile& file = guard->file();
  if (const brindle::Slice& whole = file.whole(); !whole.empty()) {
    if (ahead != nullptr) ahead->mapping = whole;
    return mapped_block(whole, offset, region_end, ahead, backwards);
  }
  std::uint32_t first_read =
      std::clamp<std::uint32_t>(source.first_read, block::HEADER_SIZE, BlockSource::MAX_FIRST_READ);

  if (ahead != nullptr) {
    SEDGELINE_CHECK(ahead->fill(file, offset, region_end, first_read, backwards));
    return take_block(&file, offset, region_end, ahead->from(offset));
  }
  char buf[BlockSource::MAX_FIRST_READ];
  std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(region_end - offset, first_read));
  auto got = file.read_at(offset, buf, want);
  if (!got) return std::unexpected(got.error());
  return take_block(&file, offset, region_end, std::string_view(buf, *got));
}

// A plain block of a mapped file is the mapping's own bytes: decoding it again is all a later
// read costs, and kept in the cache it would hold the whole mapping (and a removed file's disk
// space) for as long as it stayed there. Compressed blocks are cached.
bool shares_mapping(const RawBlock& raw) {
  return raw.mapped && raw.header.compression == CompressionType::None;
}

// Decodes a block read from the file, whole or (without `table`) without its entry table for the
// readers that decode it entry by entry: most blocks a cache takes in serve once, if at all, and
// a table would be decoded (and dropped on eviction) for nothing. Stores it in the cache when
// `cache` is set and it does not share the mapping.
Result<std::shared_ptr<const block::DataBlock>> decode_and_keep(const BlockSource& source,
                                                                BlockOffset offset, RawBlock raw,
                                                                bool cache, bool table) {
  bool keep = cache && !shares_mapping(raw);
  SEDGELINE_TRY(block, table ? block::decode_data_block(raw.header, std::move(raw.stored))
                             : block::open_data_block(raw.header, std::move(raw.stored)));
  if (keep) source.block_cache->store_data_block(source.tree_id, source.segment_id, offset, block);
  return block;
}

}  // namespace

fsio::IoResult<void> ReadAhead::fill(fsio::ReadFile& file, BlockOffset offset,
                                     std::uint64_t region_end, std::uint32_t first_read,
                                     bool backwards) {
  std::size_t size = last_read_ == 0 ? 2 * std::size_t{first_read} : 2 * last_read_;
  size = std::min(std::max(size, std::size_t{first_read}), MAX);
  last_read_ = size;
  // Forwards the stretch starts at the block; backwards it ends a little past the block's
  // start (exactly at its end when the region ends there) and reaches back from there.
  BlockOffset start = offset;
  std::uint64_t end = std::min<std::uint64_t>(region_end, offset + size);
  if (backwards) {
    end = std::min<std::uint64_t>(region_end, offset + first_read);
    start = std::min<BlockOffset>(offset, end > size ? end - size : 0);
  }
  std::size_t n = static_cast<std::size_t>(end - start);
  if (capacity_ < n) {
    capacity_ = std::max(size, n);
    data_ = std::make_unique_for_overwrite<char[]>(capacity_);
  }
  held_ = 0;
  auto got = file.read_at(start, data_.get(), n);
  if (!got) return std::unexpected(got.error());
  start_ = start;
  held_ = *got;
  return {};
}

void prefetch_block(const BlockSource& source, BlockOffset offset, ReadAhead& ahead) {
  if (ahead.mapping.empty()) {
    auto guard = source.descriptor_table->access({source.tree_id, source.segment_id});
    if (!guard || !*guard) return;  // the load meets the error again and reports it
    ahead.mapping = (*guard)->file().whole();
  }
  // Its length is in the header, which is what is being waited for: the size of a common block
  // is asked for, and the hardware follows a walk that goes on from there.
  constexpr std::size_t ASKED = 4096, LINE = 64;
  std::size_t end = std::min<std::size_t>(ahead.mapping.size(), offset + ASKED);
  for (std::size_t at = offset; at < end; at += LINE) __builtin_prefetch(ahead.mapping.data() + at);
}

Result<std::shared_ptr<const block::DataBlock>> load_by_block_handle(const BlockSource& source,
                                                                     BlockOffset offset,
                                                                     std::uint64_t region_end,
                                                                     bool cache, ReadAhead* ahead,
                                                                     bool backwards) {
  if (auto hit = source.block_cache->lookup_data_block(source.tree_id, source.segment_id, offset)) {
    if (hit->tabled()) return hit;
    // Kept by a reader that needed no table: this one decodes it, and the cache keeps the
    // table for the next.
    SEDGELINE_TRY(block, hit->decode_table());
    if (cache)
      source.block_cache->store_data_block(source.tree_id, source.segment_id, offset, block);
    return block;
  }
  SEDGELINE_TRY(raw, read_block(source, offset, region_end, ahead, backwards));
  return decode_and_keep(source, offset, std::move(raw), cache, true);
}

Result<FrontBlock> load_for_front_walk(const BlockSource& source, BlockOffset offset,
                                       std::uint64_t region_end, bool cache, ReadAhead* ahead) {
  std::shared_ptr<const block::DataBlock> block =
      source.block_cache->lookup_data_block(source.tree_id, source.segment_id, offset);
  if (block && block->tabled()) return block;
  if (!block) {
    SEDGELINE_TRY(raw, read_block(source, offset, region_end, ahead, false));
    if (shares_mapping(raw)) {
      SEDGELINE_TRY(cursor, block::ForwardCursor::open(raw.header, std::move(raw.stored)));
      return cursor;
    }
    SEDGELINE_TRY(opened, decode_and_keep(source, offset, std::move(raw), cache, false));
    block = std::move(opened);
  }
  SEDGELINE_TRY(cursor, block::ForwardCursor::over(*block));
  return cursor;
}

Result<BlockFind> find_by_block_handle(const BlockSource& source, BlockOffset offset,
                                       std::uint64_t region_end, std::string_view key,
                                       SeqNo seqno) {
  SEDGELINE_TRY(b, load_for_front_walk(source, offset, region_end, true, nullptr));
  if (auto* cursor = std::get_if<block::ForwardCursor>(&b)) {
    std::uint32_t length = cursor->header().data_length;
    SEDGELINE_TRY(entry, cursor->find(key, seqno));
    return BlockFind{std::move(entry), length};
  }
  const block::DataBlock& block = *std::get<std::shared_ptr<const block::DataBlock>>(b);
  std::size_t i = block.lower_bound(key, seqno);
  return BlockFind{i == block.size() ? std::nullopt : std::optional(block.item(i)),
                   block.header.data_length};
}

}  // namespace sedgeline::segment
