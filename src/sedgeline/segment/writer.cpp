/*
 * Builds a segment file from sorted entries and opens the result for reading. Entries gather in a
 * chunk that becomes one data block when it is large enough, and each block is registered with the
 * index writer. Finishing spills the rest, then assembles index, optional bloom filter, metadata
 * and trailer in one buffer and writes it behind the data blocks. The returned trailer lets
 * open_written() find the index and filter without reading the trailer back.
 */
#include "sedgeline/segment/writer.h"

#include "sedgeline/fatal.h"

namespace sedgeline::segment::writer {

namespace {
constexpr std::size_t WRITE_BUFFER = 65535;

std::filesystem::path segment_path(const Options& o) {
  return o.folder / std::to_string(o.segment_id);
}
}  // namespace

// options_ is declared before index_writer_ and so is initialised first; the block size must come
// from the member because the parameter has been moved from.
Writer::Writer(Options options, std::unique_ptr<fsio::WriteFile> file)
    : options_(std::move(options)),
      file_(std::move(file), WRITE_BUFFER),
      index_writer_(options_.index_block_size) {
  file_.count_synced(options_.progress);
}

Result<Writer> Writer::create(Options options) {
  // A segment file that is there already may be named by a levels file on disk; the id of a new
  // one is the caller's to choose again (Tree::flush_writer).
  SEDGELINE_TRY(file, options.files->create(segment_path(options), true));
  return Writer(std::move(options), std::move(file));
}

Result<void> Writer::write(const InternalValue& entry) {
  if (entry.is_tombstone()) ++counters_.tombstone_count;
  const brindle::Slice& key = entry.key.user_key;
  // Versions of one user key arrive side by side, so comparing with the previous key is enough.
  // Entries a, a, b count as three items but two keys, and leave two bloom hashes.
  if (!current_key_ || current_key_->view() != key.view()) {
    ++counters_.key_count;
    current_key_ = key;
    if (bloom_policy_.collects()) bloom_hash_buffer_.push_back(bloom::BloomFilter::get_hash(key));
  }
  if (!counters_.first_key) counters_.first_key = key;
  chunk_size_ += block::item_size(entry);
  chunk_.push_back(entry);
  // Checked after the entry is added, so a block can pass the target size by part of its last
  // entry, and an oversized entry still fits in a block.
  if (chunk_size_ >= options_.data_block_size) SEDGELINE_CHECK(spill_block());
  counters_.lowest_seqno = std::min(counters_.lowest_seqno, entry.key.seqno);
  counters_.highest_seqno = std::max(counters_.highest_seqno, entry.key.seqno);
  return {};
}

Result<void> Writer::spill_block() {
  if (chunk_.empty()) return {};
  auto [header, payload] =
      block::to_bytes_compressed<InternalValue>(chunk_, previous_block_start_, compression_);
  counters_.uncompressed_size += header.uncompressed_length;
  std::string head;
  coding::ByteWriter w(head);
  header.encode_into(w);
  SEDGELINE_CHECK(file_.write(head));
  SEDGELINE_CHECK(file_.write(payload));

  // The index needs the block's start, so it is taken before file_pos moves on.
  std::uint64_t start = counters_.file_pos;
  index_writer_.register_block({start, chunk_.back().key.user_key});
  counters_.file_pos += block::HEADER_SIZE + payload.size();
  counters_.item_count += chunk_.size();
  ++counters_.data_block_count;
  previous_block_start_ = start;
  counters_.last_key = chunk_.back().key.user_key;
  chunk_.clear();
  chunk_size_ = 0;
  return {};
}

Result<std::optional<trailer::SegmentFileTrailer>> Writer::finish() && {
  SEDGELINE_CHECK(spill_block());
  std::filesystem::path path = segment_path(options_);
  // Items are counted when their block is spilled, so this test is valid only after the spill
  // above.
  if (counters_.item_count == 0) {
    SEDGELINE_CHECK(file_.close());
    SEDGELINE_CHECK(options_.files->remove(path));
    return std::nullopt;
  }
  trailer::Offsets offsets;
  offsets.index_block_ptr = file_.position();
  // Everything after the data blocks, in the order it is written.
  auto [tail, tli_ptr] = index_writer_.finish(offsets.index_block_ptr);
  offsets.tli_ptr = tli_ptr;
  counters_.index_block_count = index_writer_.block_count();

  coding::ByteWriter w(tail);
  if (!bloom_hash_buffer_.empty()) {
    // Taken before the filter is appended, while tail ends where it will begin. With
    // index_block_ptr 10000 and 600 bytes of index, bloom_ptr is 10600; a 400-byte filter then
    // puts metadata_ptr at 11000. Without a filter bloom_ptr stays 0.
    offsets.bloom_ptr = offsets.index_block_ptr + tail.size();
    std::size_t n = bloom_hash_buffer_.size();
    auto filter = bloom_policy_.kind == BloomConstructionPolicy::Kind::FpRate
                      ? bloom::BloomFilter::with_fp_rate(n, bloom_policy_.fp_rate)
                      : bloom::BloomFilter::with_bpk(n, bloom_policy_.bits_per_key);
    for (const auto& h : bloom_hash_buffer_) filter.set_with_hash(h);
    filter.encode_into(w);
    bloom_hash_buffer_ = {};
  }
  offsets.metadata_ptr = offsets.index_block_ptr + tail.size();
  trailer::SegmentFileTrailer trailer{
      metadata_from_writer(options_.segment_id, options_, counters_), offsets};
  trailer.metadata.encode_into(w);
  // The offsets are final and tail ends with the metadata, which is the region to be covered;
  // after the next line it would include the trailer.
  trailer.offsets.checksum = trailer.offsets.checksum_of(tail);
  trailer.offsets.encode_into(w);
  SEDGELINE_CHECK(file_.write(tail));
  SEDGELINE_CHECK(file_.sync());
  SEDGELINE_CHECK(file_.close());
  // Syncing the folder makes the new file's name durable, as the sync above did for its contents.
  SEDGELINE_CHECK(options_.files->sync_dir(options_.folder));
  return trailer;
}

void Writer::discard() && {
  (void)file_.close();
  (void)options_.files->remove(segment_path(options_));
}

meta::Metadata metadata_from_writer(std::uint64_t segment_id, const Options& options,
                                    const Counters& c) {
  // last_key is set only when a block is spilled, so this must run after the final spill.
  if (!c.first_key || !c.last_key) fatal("should have written at least 1 item");
  meta::Metadata m;
  m.id = segment_id;
  m.created_at = meta::now_micros();
  m.item_count = c.item_count;
  m.key_count = c.key_count;
  m.tombstone_count = c.tombstone_count;
  // file_pos advances only in spill_block(), so this counts the data blocks without the index,
  // filter, metadata and trailer.
  m.file_size = c.file_pos;
  m.uncompressed_size = c.uncompressed_size;
  m.data_block_size = options.data_block_size;
  m.index_block_size = options.index_block_size;
  m.data_block_count = c.data_block_count;
  m.index_block_count = c.index_block_count;
  m.seqnos = {c.lowest_seqno, c.highest_seqno};
  // The segment keeps its key range for life: its own bytes, not a share of the buffer its first
  // and last entries came from (a compaction's entries share the mappings of input files that are
  // removed once it is done; a share would keep them mapped, and their disk space taken).
  m.key_range = {brindle::Slice::from(c.first_key->view()),
                 brindle::Slice::from(c.last_key->view())};
  return m;
}

Result<Segment> open_written(std::shared_ptr<fsio::FileSystem> files,
                             const std::filesystem::path& path,
                             const trailer::SegmentFileTrailer& trailer, std::uint64_t tree_id,
                             std::shared_ptr<block_cache::BlockCache> block_cache,
                             std::shared_ptr<descriptor_table::FileDescriptorTable> table) {
  const auto& o = trailer.offsets;
  auto inner = std::make_shared<inner::Inner>();
  inner->tree_id = tree_id;
  inner->path = path;
  inner->metadata = trailer.metadata;
  inner->offsets = o;
  inner->descriptor_table = table;
  inner->block_cache = block_cache;
  // The top-level index runs up to whatever follows it: the filter, or the metadata when bloom_ptr
  // is 0.
  std::uint64_t tli_end = o.bloom_ptr != 0 ? o.bloom_ptr : o.metadata_ptr;
  SEDGELINE_TRY(index, block_index::two_level_index::TwoLevelBlockIndex::from_file(
                           *files, path, o.index_block_ptr, o.tli_ptr, tli_end));
  inner->block_index = std::move(index);
  SEDGELINE_TRY(filter, Segment::load_bloom(*files, path, o.bloom_ptr, o.metadata_ptr));
  inner->bloom = std::move(filter);
  // Reached only once index and filter have loaded, so a failure there returns before this
  // registration. files is still needed here and is moved from just below.
  table->insert(path, {tree_id, trailer.metadata.id}, files);
  inner->files = std::move(files);
  return Segment(std::move(inner));
}

}  // namespace sedgeline::segment::writer
