#pragma once
// Velloc bytes to JSON, guided by a schema.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <utility>

#include "velloc_schema/owned.h"

namespace velloc_dyn::de {

enum class ToJsonError : std::uint8_t {
  UnexpectedEnd,    // the input ended
  Unrepresentable,  // a value or shape JSON cannot hold here, or past the limits below
  Malformed,        // bytes that are no valid encoding
};

// Leaf values that take no input bytes (units, unit structs, empty tuples and structs) are
// counted: a message may produce MAX_FREE_VALUES of them plus one per input byte read, and is
// Unrepresentable beyond. Every other value reads at least one byte and every container holds at
// least one value, so the JSON built stays linear in the input: a 10-byte sequence of units
// cannot demand gigabytes.
inline constexpr std::uint64_t MAX_FREE_VALUES = std::uint64_t{1} << 16;

using Decoded = std::pair<nlohmann::json, std::span<const std::uint8_t>>;

// The JSON value and the unread rest of the input. Trailing bytes are the caller's business.
std::expected<Decoded, ToJsonError> de_named_type(
    const velloc_schema::schema::owned::OwnedNamedType& schema, std::span<const std::uint8_t> in);

namespace varint {
// Read one varint from the front of in and advance it.
std::expected<std::uint64_t, ToJsonError> try_take_varint_u64(std::span<const std::uint8_t>& in);
std::expected<velloc::u128, ToJsonError> try_take_varint_u128(std::span<const std::uint8_t>& in);
}  // namespace varint

}  // namespace velloc_dyn::de
