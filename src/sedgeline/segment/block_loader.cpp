#include "sedgeline/segment/block_loader.h"

#include <algorithm>
#include <cstring>

#include "sedgeline/fatal.h"

namespace sedgeline::segment {

namespace {

// Header and stored payload of the block at `offset`, in one read when the block is small.
Result<std::pair<block::Header, brindle::Slice>> read_block(const BlockSource& source,
                                                            BlockOffset offset,
                                                            std::uint64_t region_end) {
  if (offset >= region_end || region_end - offset < block::HEADER_SIZE) {
    return std::unexpected(coding::DecodeError::eof());
  }
  SEDGELINE_TRY(guard, source.descriptor_table->access({source.tree_id, source.segment_id}));
  if (!guard) fatal("should acquire file handle");
  file::ReadFile& file = guard->file();

  std::uint64_t available = region_end - offset;
  char buf[BlockSource::MAX_FIRST_READ];
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
      available, std::clamp<std::uint32_t>(source.first_read, block::HEADER_SIZE,
                                           BlockSource::MAX_FIRST_READ)));
  auto got = file.read_at(offset, buf, want);
  if (!got) return std::unexpected(got.error());
  if (*got < block::HEADER_SIZE) return std::unexpected(IoError::eof());

  coding::ByteReader r(std::string_view(buf, block::HEADER_SIZE));
  SEDGELINE_TRY(header, block::Header::decode_from(r));
  if (header.data_length > available - block::HEADER_SIZE) {
    return std::unexpected(coding::DecodeError::eof());
  }
  brindle::Slice stored = brindle::Slice::with_size(header.data_length);
  std::size_t have = std::min<std::size_t>(*got - block::HEADER_SIZE, header.data_length);
  if (have > 0) std::memcpy(stored.mutable_data(), buf + block::HEADER_SIZE, have);
  if (have < header.data_length) {
    auto rest = file.read_exact_at(offset + block::HEADER_SIZE + have, stored.mutable_data() + have,
                                   header.data_length - have);
    if (!rest) return std::unexpected(rest.error());
  }
  return std::pair{header, std::move(stored)};
}

}  // namespace

Result<std::shared_ptr<const block::DataBlock>> load_by_block_handle(const BlockSource& source,
                                                                     BlockOffset offset,
                                                                     std::uint64_t region_end,
                                                                     bool cache) {
  if (auto hit = source.block_cache->lookup_data_block(source.tree_id, source.segment_id, offset)) {
    return hit;
  }
  SEDGELINE_TRY(raw, read_block(source, offset, region_end));
  SEDGELINE_TRY(block, block::decode_data_block(raw.first, std::move(raw.second)));
  if (cache) source.block_cache->store_data_block(source.tree_id, source.segment_id, offset, block);
  return block;
}

Result<std::shared_ptr<const block::IndexBlock>> load_index_block(const BlockSource& source,
                                                                  BlockOffset offset,
                                                                  std::uint64_t region_end) {
  if (auto hit =
          source.block_cache->lookup_index_block(source.tree_id, source.segment_id, offset)) {
    return hit;
  }
  SEDGELINE_TRY(raw, read_block(source, offset, region_end));
  SEDGELINE_TRY(block, block::decode_index_block(raw.first, std::move(raw.second)));
  source.block_cache->store_index_block(source.tree_id, source.segment_id, offset, block);
  return block;
}

}  // namespace sedgeline::segment
