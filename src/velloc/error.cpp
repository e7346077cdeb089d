/*
 * Turns an error code into its name by indexing a fixed table, whose order must match that of the
 * enum.
 */
#include "velloc/error.h"

#include <array>

namespace velloc::error {

std::string_view debug_name(Error e) noexcept {
  static constexpr std::array<std::string_view, ERROR_COUNT> NAMES{
      "WontImplement",
      "NotYetImplemented",
      "SerializeBufferFull",
      "SerializeSeqLengthUnknown",
      "DeserializeUnexpectedEnd",
      "DeserializeBadVarint",
      "DeserializeBadBool",
      "DeserializeBadChar",
      "DeserializeBadUtf8",
      "DeserializeBadOption",
      "DeserializeBadEnum",
      "DeserializeBadEncoding",
      "DeserializeBadCrc",
      "SerCustom",
      "DeCustom",
      "CollectStrError",
  };
  auto i = static_cast<std::size_t>(e);
  // The range check catches a value cast from outside the enum: code 5 gives
  // "DeserializeBadVarint", code 16 or more gives "?".
  return i < NAMES.size() ? NAMES[i] : std::string_view{"?"};
}

}  // namespace velloc::error
