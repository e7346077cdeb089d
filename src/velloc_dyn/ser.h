#pragma once
// JSON to velloc bytes, guided by a schema: the bytes a device's own codec would produce.

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <vector>

#include "velloc_schema/owned.h"

namespace velloc_dyn::ser {

enum class FromJsonError : std::uint8_t {
  ValueMismatch,      // the value does not fit the schema node
  UnsupportedSchema,  // a Map whose keys are not String, the Schema kind, or a tree too deep
};

// A new vector with the encoding of value, or the error (no partial bytes).
std::expected<std::vector<std::uint8_t>, FromJsonError> to_stdvec_dyn(
    const velloc_schema::schema::owned::OwnedNamedType& schema, const nlohmann::json& value);

// Appends the encoding of one value; after an error out may hold a partial encoding.
std::expected<void, FromJsonError> ser_named_type(
    const velloc_schema::schema::owned::OwnedNamedType& schema, const nlohmann::json& value,
    std::vector<std::uint8_t>& out);

namespace varint {
// Shortest LEB128 form into the scratch buffer; returns the used part.
std::span<const std::uint8_t> varint_u32(std::uint32_t v, std::array<std::uint8_t, 5>& buf);
std::span<const std::uint8_t> varint_u64(std::uint64_t v, std::array<std::uint8_t, 10>& buf);
std::span<const std::uint8_t> varint_u128(velloc::u128 v, std::array<std::uint8_t, 19>& buf);
}  // namespace varint

}  // namespace velloc_dyn::ser
