#pragma once
// Typed encoding: one value appended to a growable byte vector.

#include <expected>
#include <vector>

#include "velloc/describe.h"

namespace velloc::ser {

namespace serializer {
// The encoder's state: only the output vector.
using Serializer = velloc::Writer;
}  // namespace serializer

// Appends the encoding of v to out (which may already hold bytes, e.g. a frame header).
template <Described T>
void serialize_into(std::vector<std::uint8_t>& out, const T& v) {
  Writer w(out);
  Describe<T>::encode(w, v);
}

// Encodes v into the vector given (a new, empty one by default) and returns it. The types of
// this system never fail to encode; the result type leaves room for text forms that might.
template <Described T>
std::expected<std::vector<std::uint8_t>, error::Error> serialize_with_flavor(
    const T& v, std::vector<std::uint8_t> out = {}) {
  serialize_into(out, v);
  return out;
}

}  // namespace velloc::ser
