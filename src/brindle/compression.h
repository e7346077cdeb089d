#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindle/error.h"
#include "brindle/slice/slice_arc.h"

namespace brindle::compression {

// How the value log stores values; the tree that owns the log supplies it.
class Compressor {
 public:
  virtual ~Compressor() = default;
  // The stored form of a value, or nothing when it is stored as it is.
  virtual Result<std::optional<std::string>> compress(std::string_view value) const = 0;
  // The value of a stored form; a value longer than `max_size` bytes is refused as damage.
  virtual Result<Slice> decompress(Slice stored, std::uint64_t max_size) const = 0;
};

}  // namespace brindle::compression
