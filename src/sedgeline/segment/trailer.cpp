/*
 * Converts a segment's seven file offsets to and from its fixed-size trailer and computes the
 * checksum stored behind them. Writing and checksumming share one encoder, so the offset bytes
 * that are hashed are the bytes written.
 */
#include "sedgeline/segment/trailer.h"

#include <xxhash.h>

namespace sedgeline::segment::trailer {

namespace {
constexpr std::size_t OFFSETS_SIZE = 7 * 8;
constexpr std::size_t ZEROS = TRAILER_SIZE - OFFSETS_SIZE - 8 - 4;

// This order is the file layout and must match the pointer list in decode_from; a swap on one side
// alone would exchange two offsets without an error.
void encode_offsets(const Offsets& o, coding::ByteWriter& w) {
  for (std::uint64_t p : {o.metadata_ptr, o.index_block_ptr, o.tli_ptr, o.bloom_ptr,
                          o.range_filter_ptr, o.range_tombstones_ptr, o.prefix_filter_ptr}) {
    w.u64(p);
  }
}
}  // namespace

void Offsets::encode_into(coding::ByteWriter& w) const {
  encode_offsets(*this, w);
  w.u64(checksum);
  w.bytes(std::string(ZEROS, '\0'));
  w.magic();
}

coding::DecodeResult<Offsets> Offsets::decode_from(coding::ByteReader& r) {
  Offsets o;
  for (std::uint64_t* p : {&o.metadata_ptr, &o.index_block_ptr, &o.tli_ptr, &o.bloom_ptr,
                           &o.range_filter_ptr, &o.range_tombstones_ptr, &o.prefix_filter_ptr}) {
    SEDGELINE_TRY(v, r.u64());
    *p = v;
  }
  // Only handed on: the region needed to recompute it is not available here.
  SEDGELINE_TRY(checksum, r.u64());
  o.checksum = checksum;
  SEDGELINE_CHECK(r.bytes(ZEROS));
  SEDGELINE_TRY(magic_ok, r.magic());
  if (!magic_ok) return std::unexpected(coding::DecodeError::invalid_header("SegmentTrailer"));
  return o;
}

std::uint64_t Offsets::checksum_of(std::string_view region) const {
  std::string offsets;
  coding::ByteWriter w(offsets);
  encode_offsets(*this, w);
  // The checksum field is left out of the hashed bytes, so it can be set from this result.
  const std::uint64_t sum = XXH3_64bits_withSeed(offsets.data(), offsets.size(),
                                                 XXH3_64bits(region.data(), region.size()));
  // 0 stands for a trailer without one.
  return sum != 0 ? sum : 1;
}

}  // namespace sedgeline::segment::trailer
