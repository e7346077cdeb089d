/*
 * Decodes one char32_t from length-prefixed UTF-8, checking validity first because the bit
 * arithmetic relies on well-formed bytes.
 */
#include "velloc/describe.h"

namespace velloc {

bool Describe<char32_t>::decode(Reader& r, char32_t& c) {
  std::size_t n;
  const std::uint8_t* p = detail::take_len_prefixed(r, n);
  if (!p) return false;
  if (!valid_utf8(p, n)) return r.fail(error::Error::DeserializeBadUtf8);
  // Empty text gives b = 0 and len = 1, so n = 0 fails below as DeserializeBadChar.
  std::uint8_t b = n ? p[0] : 0;
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (n != len) return r.fail(error::Error::DeserializeBadChar);
  std::uint32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) v = (v << 6) | (p[i] & 0x3F);
  c = static_cast<char32_t>(v);
  return true;
}

}  // namespace velloc
