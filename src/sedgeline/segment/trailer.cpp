#include "sedgeline/segment/trailer.h"

namespace sedgeline::segment::trailer {

void Offsets::encode_into(coding::ByteWriter& w) const {
  for (std::uint64_t p : {metadata_ptr, index_block_ptr, tli_ptr, bloom_ptr, range_filter_ptr,
                          range_tombstones_ptr, prefix_filter_ptr}) {
    w.u64(p);
  }
  w.bytes(std::string(196, '\0'));
  w.magic();
}

coding::DecodeResult<Offsets> Offsets::decode_from(coding::ByteReader& r) {
  Offsets o;
  for (std::uint64_t* p : {&o.metadata_ptr, &o.index_block_ptr, &o.tli_ptr, &o.bloom_ptr,
                           &o.range_filter_ptr, &o.range_tombstones_ptr, &o.prefix_filter_ptr}) {
    SEDGELINE_TRY(v, r.u64());
    *p = v;
  }
  SEDGELINE_CHECK(r.bytes(196));
  SEDGELINE_TRY(magic_ok, r.magic());
  if (!magic_ok) return std::unexpected(coding::DecodeError::invalid_header("SegmentTrailer"));
  return o;
}

}  // namespace sedgeline::segment::trailer
