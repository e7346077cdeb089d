#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brindle/error.h"

namespace brindle::segment::trailer {

inline constexpr std::size_t TRAILER_SIZE = 256;
inline constexpr std::string_view TRAILER_MAGIC{"VLOGTRL\x01", 8};

// The last 256 bytes of a finished segment file: where its metadata record starts, zero bytes,
// and the magic.
struct SegmentFileTrailer {
  std::uint64_t metadata_offset = 0;

  void encode_into(std::string& out) const;
  // Reads the trailer from exactly its 256 bytes; the zero bytes are not looked at.
  static Result<SegmentFileTrailer> decode_from(std::string_view bytes);
};

}  // namespace brindle::segment::trailer
