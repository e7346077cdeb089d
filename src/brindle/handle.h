#pragma once

#include <cstdint>
#include <string>

namespace brindle::handle {

// Where one blob lies: the value log segment file and the offset of its record in that file.
struct ValueHandle {
  std::uint64_t segment_id = 0;
  std::uint64_t offset = 0;

  friend bool operator==(const ValueHandle&, const ValueHandle&) = default;

  // "ValueHandle { segment_id: 3, offset: 132 }"
  std::string debug_string() const {
    return "ValueHandle { segment_id: " + std::to_string(segment_id) +
           ", offset: " + std::to_string(offset) + " }";
  }
};

}  // namespace brindle::handle
