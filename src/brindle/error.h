#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brindle::error {

// Error of the value log. Only its shape is needed by the tree so far: the tree carries it in
// its own error's ValueLog variant.
struct Error {
  enum class Kind : std::uint8_t { Io, InvalidVersion, Encode, Decode, Compress, Decompress };
  Kind kind = Kind::Io;
  std::optional<std::uint8_t> version;
  std::string message;

  std::string to_string() const;
};

}  // namespace brindle::error
