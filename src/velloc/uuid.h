#pragma once
// The UUID value type of stored records and table keys. On the wire it is a byte string: the
// length 16 as one byte, then the 16 bytes in their standard order.

#include <array>
#include <cstdint>
#include <string>

#include "velloc/describe.h"

namespace velloc {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

  // The hyphenated lower-case form, e.g. "0190c1f2-7a3b-7c4d-8e5f-6a7b8c9d0e1f".
  std::string to_string() const;
};

template <>
struct Describe<Uuid> : detail::Leaf<Kind::ByteArray, "Uuid", 17> {
  static void encode(Writer& w, const Uuid& u) {
    std::uint8_t* p = w.reserve(17);
    p[0] = 16;
    std::memcpy(p + 1, u.bytes.data(), 16);
    w.advance(17);
  }
  // A declared length beyond the input is DeserializeUnexpectedEnd; any length but 16 DeCustom.
  static bool decode(Reader& r, Uuid& u) {
    std::size_t n;
    const std::uint8_t* p = detail::take_len_prefixed(r, n);
    if (!p) return false;
    if (n != 16) return r.fail(error::Error::DeCustom);
    std::memcpy(u.bytes.data(), p, 16);
    return true;
  }
};

}  // namespace velloc
