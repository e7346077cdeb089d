#pragma once

#include <xxhash.h>

#include <cstdint>
#include <string>
#include <string_view>

// Fuzz input as a block: once as it is, and once with the header's checksum made to match, so
// that mutations reach the payload decoder instead of stopping at the checksum.
inline std::string with_valid_checksum(std::string_view input) {
  std::string bytes(input);
  if (bytes.size() < 30) return bytes;
  std::uint64_t len = 0;
  for (int i = 22; i < 26; ++i) len = (len << 8) | static_cast<unsigned char>(bytes[i]);
  std::uint64_t available = bytes.size() - 30;
  if (len > available) len = available;
  std::uint64_t sum = XXH3_64bits(bytes.data() + 30, len);
  for (int i = 13; i >= 6; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(sum & 0xff);
    sum >>= 8;
  }
  return bytes;
}
