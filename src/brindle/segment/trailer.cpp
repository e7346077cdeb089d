/*
 * Converts the fixed-size end block of a segment file to bytes and back, checking size and magic
 * before the offset is used.
 */
#include "brindle/segment/trailer.h"

#include "brindle/coding.h"

namespace brindle::segment::trailer {

void SegmentFileTrailer::encode_into(std::string& out) const {
  coding::put_u64(out, metadata_offset);
  // Pads with 256 - 8 - 8 = 240 zeros, so the magic lands at byte 248, where decoding looks for
  // it.
  out.append(TRAILER_SIZE - 8 - TRAILER_MAGIC.size(), '\0');
  out.append(TRAILER_MAGIC);
}

Result<SegmentFileTrailer> SegmentFileTrailer::decode_from(std::string_view bytes) {
  if (bytes.size() != TRAILER_SIZE ||
      bytes.substr(TRAILER_SIZE - TRAILER_MAGIC.size()) != TRAILER_MAGIC) {
    return std::unexpected(
        error::Error::from_decode(error::DecodeError::invalid_header("SegmentTrailer")));
  }
  return SegmentFileTrailer{coding::get_be(bytes, 8)};
}

}  // namespace brindle::segment::trailer
