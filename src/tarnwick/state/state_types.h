#pragma once
// Keys and records of the registry's tables.

#include <array>
#include <cstdint>

#include "velloc/describe.h"

namespace tarnwick::state::state_types {

// A device serial as it leads every per-device key: the u64 in big-endian order, so that keys sort
// by serial and all rows of one device are one contiguous range.
struct Serial64 {
  std::array<std::uint8_t, 8> bytes{};

  static constexpr Serial64 from_u64(std::uint64_t serial) {
    Serial64 s;
    for (int i = 7; i >= 0; --i, serial >>= 8) s.bytes[i] = static_cast<std::uint8_t>(serial);
    return s;
  }
  constexpr std::uint64_t to_u64() const {
    std::uint64_t serial = 0;
    for (std::uint8_t b : bytes) serial = serial << 8 | b;
    return serial;
  }
  friend constexpr bool operator==(const Serial64&, const Serial64&) = default;
  friend constexpr auto operator<=>(const Serial64&, const Serial64&) = default;
};

}  // namespace tarnwick::state::state_types

template <>
struct velloc::Describe<tarnwick::state::state_types::Serial64>
    : velloc::Newtype<"Serial64", &tarnwick::state::state_types::Serial64::bytes> {};
