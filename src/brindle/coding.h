#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The big-endian fixed-width integers of the value log's files.
namespace brindle::coding {

inline void put_be(std::string& out, std::uint64_t v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  out.append(buf, static_cast<std::size_t>(width));
}
inline void put_u16(std::string& out, std::uint16_t v) { put_be(out, v, 2); }
inline void put_u32(std::string& out, std::uint32_t v) { put_be(out, v, 4); }
inline void put_u64(std::string& out, std::uint64_t v) { put_be(out, v, 8); }

// The integer in the first `width` bytes of `bytes`, which holds at least that many.
inline std::uint64_t get_be(std::string_view bytes, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[i]);
  return v;
}

}  // namespace brindle::coding
