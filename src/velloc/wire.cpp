/*
 * Holds the out-of-line parts of the byte layer: growth of the writer's buffer, and UTF-8 checking
 * and encoding.
 */
#include "velloc/wire.h"

#include <algorithm>

namespace velloc {

// Makes the vector longer than the committed bytes; the destructor trims it back to pos_. With
// pos_ 60, size and capacity 64 and n 17, the new size is 128. Pointers from an earlier reserve()
// may dangle afterwards.
void Writer::grow(std::size_t n) {
  // Capacity kept from an earlier use (a cleared vector) is taken in one step.
  std::size_t want = std::max({pos_ + n, out_.size() * 2, out_.capacity(), std::size_t{64}});
  out_.resize(want);
}

bool valid_utf8(const std::uint8_t* p, std::size_t n) noexcept {
  const std::uint8_t* end = p + n;
  while (p < end) {
    // Runs of ASCII go eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A set top bit in any of the eight bytes means non-ASCII, whatever the byte order.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    // The run may have ended exactly at the end, where *p must not be read.
    if (p == end) break;
    std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint32_t lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the refusal.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // A smaller second byte would be an overlong form; the 0xF0 limit does the same for four
      // bytes, and 0xF4 stops at U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before p[1] and later bytes are read.
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

// The buffer needs room for four bytes. U+20AC becomes E2 82 AC; a surrogate is replaced and
// becomes EF BF BD.
std::size_t utf8_encode(char32_t c, std::uint8_t buf[4]) noexcept {
  std::uint32_t v = static_cast<std::uint32_t>(c);
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
  std::size_t n;
  if (v < 0x80) {
    buf[0] = static_cast<std::uint8_t>(v);
    n = 1;
  } else if (v < 0x800) {
    buf[0] = static_cast<std::uint8_t>(0xC0 | (v >> 6));
    buf[1] = static_cast<std::uint8_t>(0x80 | (v & 0x3F));
    n = 2;
  } else if (v < 0x10000) {
    buf[0] = static_cast<std::uint8_t>(0xE0 | (v >> 12));
    buf[1] = static_cast<std::uint8_t>(0x80 | ((v >> 6) & 0x3F));
    buf[2] = static_cast<std::uint8_t>(0x80 | (v & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<std::uint8_t>(0xF0 | (v >> 18));
    buf[1] = static_cast<std::uint8_t>(0x80 | ((v >> 12) & 0x3F));
    buf[2] = static_cast<std::uint8_t>(0x80 | ((v >> 6) & 0x3F));
    buf[3] = static_cast<std::uint8_t>(0x80 | (v & 0x3F));
    n = 4;
  }
  return n;
}

}  // namespace velloc
