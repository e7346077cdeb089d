#pragma once
// The failure of every velloc encode and decode.

#include <cstdint>
#include <string_view>

namespace velloc::error {

// Carries nothing but its code; the order is part of the protocol's vocabulary and never changes.
enum class Error : std::uint8_t {
  WontImplement,
  NotYetImplemented,
  SerializeBufferFull,
  SerializeSeqLengthUnknown,
  DeserializeUnexpectedEnd,
  DeserializeBadVarint,
  DeserializeBadBool,
  DeserializeBadChar,
  DeserializeBadUtf8,
  DeserializeBadOption,
  DeserializeBadEnum,
  DeserializeBadEncoding,
  DeserializeBadCrc,
  SerCustom,
  DeCustom,
  CollectStrError,
};

inline constexpr std::size_t ERROR_COUNT = 16;

// The debug form: the variant's name, e.g. "DeserializeBadVarint". There is no other text form.
std::string_view debug_name(Error e) noexcept;

}  // namespace velloc::error
