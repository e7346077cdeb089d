#pragma once
// Typed decoding: one value from the front of a byte span. Bytes after the value are ignored.

#include <expected>
#include <span>

#include "velloc/describe.h"

namespace velloc::de {

namespace deserializer {
// The decoder's state: the next unread byte and the end of the input.
using Deserializer = velloc::Reader;

inline bool try_take_varint_u64(Deserializer& d, std::uint64_t& v) { return take_varint(d, v); }
inline bool try_take_varint_u128(Deserializer& d, u128& v) { return take_varint(d, v); }
}  // namespace deserializer

template <Described T>
std::expected<T, error::Error> from_bytes(std::span<const std::uint8_t> in) {
  Reader r(in);
  T v{};
  if (!Describe<T>::decode(r, v)) return std::unexpected(r.err);
  return v;
}

// As from_bytes, but also returns the unread rest of the input.
template <Described T>
std::expected<std::pair<T, std::span<const std::uint8_t>>, error::Error> take_from_bytes(
    std::span<const std::uint8_t> in) {
  Reader r(in);
  T v{};
  if (!Describe<T>::decode(r, v)) return std::unexpected(r.err);
  return std::pair{std::move(v), std::span<const std::uint8_t>(r.pos, r.end)};
}

}  // namespace velloc::de
