#pragma once

#include <cstdint>

namespace sedgeline::segment::meta::compression {

// Two bytes on disk: the tag, then a zero byte.
enum class CompressionType : std::uint8_t { None = 0, Lz4 = 1 };

inline const char* debug_name(CompressionType c) {
  return c == CompressionType::None ? "None" : "Lz4";
}

}  // namespace sedgeline::segment::meta::compression

namespace sedgeline {
using segment::meta::compression::CompressionType;
}  // namespace sedgeline
