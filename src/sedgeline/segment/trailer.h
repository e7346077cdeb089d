#pragma once

#include <cstdint>
#include <string_view>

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
  // Written in the first eight of the bytes after the offsets, which earlier builds leave zero and
  // no reader looks at: the checksum of everything a segment reads when it opens (see
  // checksum_of). 0: not recorded. The index blocks carry checksums of their own; the bloom
  // filter, the metadata and the offsets did not, and one changed bit in them could hide entries
  // without an error.
  std::uint64_t checksum = 0;

  // The 256 trailer bytes: offsets, checksum, 188 zero bytes, magic.
  void encode_into(coding::ByteWriter& w) const;
  // Reads the trailer from exactly its 256 bytes; the zero bytes are not looked at.
  static coding::DecodeResult<Offsets> decode_from(coding::ByteReader& r);
  friend bool operator==(const Offsets&, const Offsets&) = default;

  // The checksum of `region`, the file's bytes from index_block_ptr up to the trailer (index
  // blocks, top-level index, bloom filter, metadata), and of these offsets: the XXH3-64 of the
  // offsets' 56 bytes, seeded with the XXH3-64 of the region. Never 0.
  std::uint64_t checksum_of(std::string_view region) const;
};

struct SegmentFileTrailer {
  meta::Metadata metadata;
  Offsets offsets;
};

}  // namespace sedgeline::segment::trailer
