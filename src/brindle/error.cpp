/*
 * Renders the value log's errors as text, the kind first with its details in parentheses, a decode
 * error nested inside the outer one, as in `Decode(InvalidTrailer)`.
 */
#include "brindle/error.h"

namespace brindle::error {

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return "Io(" + io.to_string() + ")";
    case Kind::InvalidTag:
      return std::string("InvalidTag(\"") + name + "\", " + std::to_string(tag) + ")";
    case Kind::InvalidTrailer:
      return "InvalidTrailer";
    case Kind::InvalidHeader:
      return std::string("InvalidHeader(\"") + name + "\")";
  }
  // Reached only by a value outside the enum; without a default case, compilers can warn about a
  // kind left out.
  return "?";
}

std::string Error::to_string() const {
  std::string out;
  switch (kind) {
    case Kind::Io:
      out = "Io(" + io.to_string() + ")";
      break;
    case Kind::InvalidVersion:
      // A marker too short to hold a version prints the bare name.
      out = version ? "InvalidVersion(" + std::to_string(*version) + ")" : "InvalidVersion";
      break;
    case Kind::Encode:
      out = "Encode(Io(" + io.to_string() + "))";
      break;
    case Kind::Decode:
      out = "Decode(" + decode.to_string() + ")";
      break;
    case Kind::Compress:
      out = "Compress";
      break;
    case Kind::Decompress:
      out = "Decompress";
      break;
    case Kind::InvalidChecksum:
      out = "InvalidChecksum(" + std::to_string(expected_checksum) + ", " +
            std::to_string(got_checksum) + ")";
      break;
  }
  // For example, `InvalidVersion(9): .vlog`.
  if (!message.empty()) out += ": " + message;
  return out;
}

}  // namespace brindle::error
