#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brindle/error.h"
#include "brindle/slice/slice_arc.h"

namespace brindle::segment::meta {

inline constexpr std::string_view METADATA_MAGIC{"VLOGSMD\x01", 8};
// The largest metadata record: fixed part and two keys of the longest length.
inline constexpr std::size_t MAX_METADATA_SIZE = 32 + 2 * (2 + 65535);

// The record written after the last blob of a segment file.
struct Metadata {
  std::uint64_t item_count = 0;
  std::uint64_t compressed_bytes = 0;          // sum of the stored value lengths
  std::uint64_t total_uncompressed_bytes = 0;  // sum of the value lengths before compression
  Slice first_key;                             // of the first blob written to the file
  Slice last_key;                              // of the last one

  void encode_into(std::string& out) const;
  // Reads the record from the start of `bytes`; what follows it is not looked at.
  static Result<Metadata> decode_from(std::string_view bytes);
};

}  // namespace brindle::segment::meta
