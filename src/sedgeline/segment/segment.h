#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "sedgeline/bloom.h"
#include "sedgeline/bound.h"
#include "sedgeline/segment/block_index/two_level_index.h"
#include "sedgeline/segment/block_loader.h"
#include "sedgeline/segment/meta.h"
#include "sedgeline/segment/trailer.h"

namespace sedgeline::segment {

namespace range {
class Range;
}

namespace inner {
// Everything a reader needs to decide whether and where to look; immutable after opening but for
// the obsolete mark.
struct Inner {
  std::uint64_t tree_id = 0;
  meta::Metadata metadata;
  trailer::Offsets offsets;
  std::shared_ptr<descriptor_table::FileDescriptorTable> descriptor_table;
  std::shared_ptr<block_cache::BlockCache> block_cache;
  std::shared_ptr<const block_index::two_level_index::TwoLevelBlockIndex> block_index;
  std::optional<bloom::BloomFilter> bloom;
  std::shared_ptr<fsio::FileSystem> files;  // of the tree; removes the file once obsolete
  std::filesystem::path path;
  // Set once the segment has left the tree's levels: the file stays readable for whoever still
  // holds the segment and is deleted, and forgotten by the descriptor table, when the last
  // holder lets go.
  mutable std::atomic<bool> obsolete{false};

  Inner() = default;
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  ~Inner();

  BlockSource source() const {
    BlockSource s{descriptor_table.get(), block_cache.get(), tree_id, metadata.id};
    // A quarter more than the average data block with its header.
    if (metadata.data_block_count > 0) {
      std::uint64_t average = metadata.file_size / metadata.data_block_count;
      s.first_read = static_cast<std::uint32_t>(
          std::clamp<std::uint64_t>(average + average / 4, 1024, BlockSource::MAX_FIRST_READ));
    }
    return s;
  }
};
}  // namespace inner

// An open segment file: a cheap shared handle.
class Segment {
 public:
  Segment() = default;
  explicit Segment(std::shared_ptr<const inner::Inner> inner) : inner_(std::move(inner)) {}

  // Opens a segment file. The caller registers its path in the descriptor table afterwards.
  static Result<Segment> recover(std::shared_ptr<fsio::FileSystem> files,
                                 const std::filesystem::path& path, std::uint64_t tree_id,
                                 std::shared_ptr<block_cache::BlockCache> block_cache,
                                 std::shared_ptr<descriptor_table::FileDescriptorTable> table);
  // The bloom filter at bloom_ptr (none when it is 0), which must end by region_end.
  static Result<std::optional<bloom::BloomFilter>> load_bloom(fsio::FileSystem& files,
                                                              const std::filesystem::path& path,
                                                              std::uint64_t bloom_ptr,
                                                              std::uint64_t region_end);

  std::uint64_t id() const { return inner_->metadata.id; }
  const meta::Metadata& metadata() const { return inner_->metadata; }
  const KeyRange& key_range() const { return inner_->metadata.key_range; }
  SeqNo lowest_seqno() const { return inner_->metadata.seqnos.first; }
  SeqNo highest_seqno() const { return inner_->metadata.seqnos.second; }
  const std::shared_ptr<const inner::Inner>& inner() const { return inner_; }
  // Marks the segment as no longer part of its tree (see inner::Inner::obsolete).
  void mark_obsolete() const { inner_->obsolete.store(true, std::memory_order_release); }

  // The newest version of `key` with a seqno below `seqno`, tombstones included. Answers
  // without I/O when the seqno range, the key range or the bloom filter rule the key out.
  Result<std::optional<InternalValue>> get_with_hash(std::string_view key, SeqNo seqno,
                                                     bloom::BloomHash hash) const;

  // Double-ended reader of the entries within the bounds.
  range::Range range(Bound<brindle::Slice> lower, Bound<brindle::Slice> upper,
                     bool cache = true) const;

 private:
  std::shared_ptr<const inner::Inner> inner_;
};

}  // namespace sedgeline::segment
