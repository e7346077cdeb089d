#pragma once

#include <cstdint>

#include "sedgeline/coding.h"
#include "sedgeline/segment/meta.h"

namespace sedgeline::segment::trailer {

inline constexpr std::size_t TRAILER_SIZE = 256;

// The seven offsets at the start of the trailer, in file order.
struct Offsets {
  std::uint64_t metadata_ptr = 0;
  std::uint64_t index_block_ptr = 0;
  std::uint64_t tli_ptr = 0;
  std::uint64_t bloom_ptr = 0;
  std::uint64_t range_filter_ptr = 0;
  std::uint64_t range_tombstones_ptr = 0;
  std::uint64_t prefix_filter_ptr = 0;

  // The 256 trailer bytes: offsets, 196 zero bytes, magic.
  void encode_into(coding::ByteWriter& w) const;
  // Reads the trailer from exactly its 256 bytes; the filler bytes are not looked at.
  static coding::DecodeResult<Offsets> decode_from(coding::ByteReader& r);
  friend bool operator==(const Offsets&, const Offsets&) = default;
};

struct SegmentFileTrailer {
  meta::Metadata metadata;
  Offsets offsets;
};

}  // namespace sedgeline::segment::trailer
