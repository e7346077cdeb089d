#pragma once

#include <cstdint>
#include <utility>

#include "sedgeline/coding.h"
#include "sedgeline/key_range.h"
#include "sedgeline/value_type.h"

namespace sedgeline::segment::meta {

// The metadata record of a segment file.
struct Metadata {
  std::uint64_t id = 0;
  unsigned __int128 created_at = 0;  // microseconds since the Unix epoch
  std::uint64_t item_count = 0;
  std::uint64_t key_count = 0;
  std::uint64_t tombstone_count = 0;
  std::uint64_t range_tombstone_count = 0;
  std::uint64_t file_size = 0;  // bytes of the data-block region (= index_block_ptr)
  std::uint64_t uncompressed_size = 0;
  std::uint32_t data_block_size = 0;
  std::uint32_t index_block_size = 0;
  std::uint32_t data_block_count = 0;
  std::uint32_t index_block_count = 0;
  CompressionType compression = CompressionType::None;
  std::pair<SeqNo, SeqNo> seqnos{0, 0};  // (lowest, highest)
  KeyRange key_range;

  static constexpr std::size_t FIXED_SIZE = 111;

  void encode_into(coding::ByteWriter& w) const;
  static coding::DecodeResult<Metadata> decode_from(coding::ByteReader& r);
};

// Microseconds since the Unix epoch now; a clock before the epoch reads as the epoch.
unsigned __int128 now_micros();

}  // namespace sedgeline::segment::meta
