#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "fsio/buffered.h"
#include "sedgeline/bloom.h"
#include "sedgeline/segment/block_index/writer.h"
#include "sedgeline/segment/segment.h"
#include "sedgeline/segment/trailer.h"

namespace sedgeline::segment::writer {

struct Options {
  std::shared_ptr<fsio::FileSystem> files;  // the tree's
  std::filesystem::path folder;             // the tree's "segments" folder; must exist
  std::uint64_t segment_id = 0;
  std::uint32_t data_block_size = 4096;
  std::uint32_t index_block_size = 4096;
  // When set, the file is synced in steps and the bytes synced are added here as the disk takes
  // them (fsio::BufferedWriter::count_synced): a flush shows whoever watches it that it moves.
  std::atomic<std::uint64_t>* progress = nullptr;
};

struct BloomConstructionPolicy {
  enum class Kind : std::uint8_t { BitsPerKey, FpRate };
  Kind kind = Kind::BitsPerKey;
  std::uint8_t bits_per_key = 10;
  float fp_rate = 0;

  static BloomConstructionPolicy bpk(std::uint8_t n) { return {Kind::BitsPerKey, n, 0}; }
  static BloomConstructionPolicy fp(float rate) { return {Kind::FpRate, 0, rate}; }
  bool collects() const { return kind == Kind::FpRate || bits_per_key != 0; }
};

// Counters of a segment being written.
struct Counters {
  std::uint32_t data_block_count = 0;
  std::uint32_t index_block_count = 0;
  std::uint64_t item_count = 0;
  std::uint64_t tombstone_count = 0;
  std::uint64_t key_count = 0;
  std::uint64_t file_pos = 0;
  std::uint64_t uncompressed_size = 0;
  std::optional<brindle::Slice> first_key;
  std::optional<brindle::Slice> last_key;
  SeqNo lowest_seqno = MAX_SEQNO;
  SeqNo highest_seqno = 0;
};

// Turns entries sorted in internal key order into one segment file. Writes every entry it is
// given; dropping versions is the business of whoever feeds it.
class Writer {
 public:
  // Creates the file, which must not exist yet (EEXIST): a writer never writes over a segment
  // file, which a levels file on disk may name, and deletes only the file it created.
  static Result<Writer> create(Options options);
  Writer(Writer&&) noexcept = default;

  void use_compression(CompressionType c) {
    compression_ = c;
    index_writer_.use_compression(c);
  }
  void use_bloom_policy(BloomConstructionPolicy p) { bloom_policy_ = p; }

  Result<void> write(const InternalValue& entry);
  // The trailer of the finished, synced file; nothing (and no file) when no entry was written.
  Result<std::optional<trailer::SegmentFileTrailer>> finish() &&;
  // Gives up the file: closes and deletes it, ignoring failures (it is listed nowhere, and a
  // leftover is removed when the tree is next opened).
  void discard() &&;

  const Options& options() const { return options_; }
  const Counters& counters() const { return counters_; }

 private:
  Writer(Options options, std::unique_ptr<fsio::WriteFile> file);
  Result<void> spill_block();

  Options options_;
  CompressionType compression_ = CompressionType::None;
  fsio::BufferedWriter file_;
  block_index::writer::Writer index_writer_;
  std::vector<InternalValue> chunk_;
  std::uint32_t chunk_size_ = 0;
  Counters counters_;
  std::uint64_t previous_block_start_ = 0;
  std::optional<brindle::Slice> current_key_;
  BloomConstructionPolicy bloom_policy_;
  std::vector<bloom::BloomHash> bloom_hash_buffer_;
};

// Metadata of a finished writer (it wrote at least one entry).
meta::Metadata metadata_from_writer(std::uint64_t segment_id, const Options& options,
                                    const Counters& counters);

// Opens a freshly written segment file and registers it in the descriptor table.
Result<Segment> open_written(std::shared_ptr<fsio::FileSystem> files,
                             const std::filesystem::path& path,
                             const trailer::SegmentFileTrailer& trailer, std::uint64_t tree_id,
                             std::shared_ptr<block_cache::BlockCache> block_cache,
                             std::shared_ptr<descriptor_table::FileDescriptorTable> table);

}  // namespace sedgeline::segment::writer
