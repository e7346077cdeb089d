#include "sedgeline/segment/segment.h"

#include <algorithm>
#include <cstdint>

#include "sedgeline/key.h"
#include "sedgeline/segment/range.h"

namespace sedgeline::segment {

inner::Inner::~Inner() {
  if (!obsolete.load(std::memory_order_acquire)) return;
  if (descriptor_table) descriptor_table->remove({tree_id, metadata.id});
  // A failure leaves an unlisted file, which the tree removes when it is next opened.
  if (!path.empty() && files) (void)files->remove(path);
}

namespace {

Result<void> damaged_trailer() {
  return std::unexpected(coding::DecodeError{coding::DecodeError::Kind::InvalidTrailer, {}, "", 0});
}

// The regions the offsets describe must follow each other inside the file:
// data | index blocks | top-level index | [bloom] | metadata | trailer.
Result<void> check_offsets(const trailer::Offsets& o, std::uint64_t file_len) {
  std::uint64_t trailer_start = file_len - trailer::TRAILER_SIZE;
  if (o.range_tombstones_ptr != 0) return damaged_trailer();  // range tombstones not supported
  bool ordered = o.index_block_ptr <= o.tli_ptr && o.tli_ptr < o.metadata_ptr &&
                 o.metadata_ptr < trailer_start &&
                 (o.bloom_ptr == 0 || (o.tli_ptr < o.bloom_ptr && o.bloom_ptr < o.metadata_ptr));
  if (!ordered) return damaged_trailer();
  return {};
}

// The metadata must describe the file it is in: its data region where the trailer puts it, its
// block counts those of the index (read and verified with the segment), and its key range ending
// at the last data block's last key. Compaction sizes levels by file_size, and a reader skips a
// segment by its key range.
Result<void> check_metadata(const meta::Metadata& m, const trailer::Offsets& o,
                            const block_index::two_level_index::TwoLevelBlockIndex& index) {
  // Each data block counts its entries in a u32.
  const std::uint64_t most_items = std::uint64_t{m.data_block_count} * UINT32_MAX;
  const bool fits = m.file_size == o.index_block_ptr &&
                    m.index_block_count == index.top_level().size() &&
                    m.data_block_count == index.data_block_count() && m.item_count <= most_items &&
                    m.key_range.max.view() == index.get_last_data_block_handle()->end_key.view() &&
                    key::compare_user_keys(m.key_range.min.view(),
                                           index.first_data_block_handle().end_key.view()) <= 0;
  if (!fits) return std::unexpected(coding::DecodeError::invalid_header("SegmentMetadata"));
  return {};
}

}  // namespace

Result<std::optional<bloom::BloomFilter>> Segment::load_bloom(fsio::FileSystem& files,
                                                              const std::filesystem::path& path,
                                                              std::uint64_t bloom_ptr,
                                                              std::uint64_t region_end) {
  if (bloom_ptr == 0) return std::nullopt;
  if (region_end <= bloom_ptr) return std::unexpected(coding::DecodeError::eof());
  SEDGELINE_TRY(file, files.open_read(path));
  std::string bytes(region_end - bloom_ptr, '\0');
  SEDGELINE_CHECK(file->read_exact_at(bloom_ptr, bytes.data(), bytes.size()));
  coding::ByteReader r(bytes);
  SEDGELINE_TRY(filter, bloom::BloomFilter::decode_from(r));
  return filter;
}

Result<Segment> Segment::recover(std::shared_ptr<fsio::FileSystem> files,
                                 const std::filesystem::path& path, std::uint64_t tree_id,
                                 std::shared_ptr<block_cache::BlockCache> block_cache,
                                 std::shared_ptr<descriptor_table::FileDescriptorTable> table) {
  SEDGELINE_TRY(file, files->open_read(path));
  SEDGELINE_TRY(file_len, file->size());
  if (file_len < trailer::TRAILER_SIZE) return std::unexpected(IoError::eof());

  char tail[trailer::TRAILER_SIZE];
  SEDGELINE_CHECK(file->read_exact_at(file_len - trailer::TRAILER_SIZE, tail, sizeof tail));
  coding::ByteReader trailer_reader(std::string_view(tail, sizeof tail));
  SEDGELINE_TRY(offsets, trailer::Offsets::decode_from(trailer_reader));
  SEDGELINE_CHECK(check_offsets(offsets, file_len));

  // Index blocks, top-level index, bloom filter and metadata lie back to back before the
  // trailer.
  std::string bytes(file_len - trailer::TRAILER_SIZE - offsets.index_block_ptr, '\0');
  SEDGELINE_CHECK(file->read_exact_at(offsets.index_block_ptr, bytes.data(), bytes.size()));
  auto region = [&](std::uint64_t from, std::uint64_t to) {
    return std::string_view(bytes).substr(from - offsets.index_block_ptr, to - from);
  };
  // Checked before anything it covers is looked at; files of earlier builds record none.
  if (offsets.checksum != 0) {
    const std::uint64_t computed = offsets.checksum_of(bytes);
    if (computed != offsets.checksum) {
      return std::unexpected(
          error::Error::invalid_checksum(Checksum{offsets.checksum}, Checksum{computed}));
    }
  }

  auto inner = std::make_shared<inner::Inner>();
  coding::ByteReader meta_reader(region(offsets.metadata_ptr, file_len - trailer::TRAILER_SIZE));
  SEDGELINE_TRY(metadata, meta::Metadata::decode_from(meta_reader));
  inner->metadata = std::move(metadata);

  std::uint64_t tli_end = offsets.bloom_ptr != 0 ? offsets.bloom_ptr : offsets.metadata_ptr;
  SEDGELINE_TRY(top, block_index::top_level::from_bytes(region(offsets.tli_ptr, tli_end)));
  if (offsets.bloom_ptr != 0) {
    coding::ByteReader bloom_reader(region(offsets.bloom_ptr, offsets.metadata_ptr));
    SEDGELINE_TRY(filter, bloom::BloomFilter::decode_from(bloom_reader));
    inner->bloom = std::move(filter);
  }

  inner->tree_id = tree_id;
  inner->files = std::move(files);
  inner->path = path;
  inner->offsets = offsets;
  inner->descriptor_table = std::move(table);
  inner->block_cache = std::move(block_cache);
  SEDGELINE_TRY(index, block_index::two_level_index::TwoLevelBlockIndex::from_region(
                           std::move(top), offsets.index_block_ptr,
                           region(offsets.index_block_ptr, offsets.tli_ptr)));
  inner->block_index = std::move(index);
  SEDGELINE_CHECK(check_metadata(inner->metadata, offsets, *inner->block_index));
  return Segment(std::move(inner));
}

Result<std::optional<InternalValue>> Segment::get_with_hash(std::string_view key, SeqNo seqno,
                                                            bloom::BloomHash hash) const {
  const inner::Inner& in = *inner_;
  if (in.metadata.seqnos.first >= seqno) return std::nullopt;
  if (!in.metadata.key_range.contains_key(key)) return std::nullopt;
  if (in.bloom && !in.bloom->contains_hash(hash)) return std::nullopt;

  SEDGELINE_TRY(handle, in.block_index->get_lowest_data_block_handle_containing_item(key));
  if (!handle) return std::nullopt;
  BlockSource source = in.source();
  std::uint64_t data_end = in.offsets.index_block_ptr;
  BlockOffset offset = handle->offset;
  // Versions of one key may continue into the following blocks; those at or above the bound
  // are passed over.
  for (;;) {
    auto found = find_by_block_handle(source, offset, data_end, key, seqno - 1);
    if (!found) {
      return std::unexpected(
          std::move(found.error()).in_block(segment_file(in.metadata.id), offset));
    }
    if (found->entry) {
      if (found->entry->key.user_key.view() != key) return std::nullopt;
      return std::move(found->entry);
    }
    offset += block::HEADER_SIZE + found->data_length;
    if (offset >= data_end) return std::nullopt;
  }
}

range::Range Segment::range(Bound<brindle::Slice> lower, Bound<brindle::Slice> upper,
                            bool cache) const {
  return range::Range(inner_, std::move(lower), std::move(upper), cache);
}

}  // namespace sedgeline::segment
