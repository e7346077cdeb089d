#pragma once
// Record ids of a chosen time, for tests of what the registry and the UI do with ids' times.

#include <cstdint>

#include "velloc/uuid.h"

namespace tarnwick::state::uuid7_testing {

// A version 7 id of the given Unix millisecond; `n` orders ids within it.
inline velloc::Uuid id_at(std::uint64_t ms, std::uint8_t n = 0) {
  velloc::Uuid id;
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  id.bytes[6] = 0x70;
  id.bytes[8] = 0x80;
  id.bytes[15] = n;
  return id;
}

}  // namespace tarnwick::state::uuid7_testing
