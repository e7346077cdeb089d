#pragma once
// Default device names: a six-character word, "-" and three octal digits, all drawn from the
// serial ("MAGNET-352").

#include <array>
#include <cstdint>
#include <string>

namespace tarnwick::state {

// One word per value of a byte: six 5-bit character codes, the first in bits 25 to 29; 0 to 25
// stand for A to Z, 26 to 31 for a space.
extern const std::array<std::uint32_t, 256> DEVICE_NAME_WORDS;

// The name a device gets when its record is first made. Always 10 characters; spaces of the word
// stay in the name.
std::string default_device_name(std::uint64_t serial);

}  // namespace tarnwick::state
