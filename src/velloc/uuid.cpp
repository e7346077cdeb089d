/*
 * Formats the 16 bytes in stored order as lower-case hex with four hyphens, 36 characters in all.
 */
#include "velloc/uuid.h"

namespace velloc {

std::string Uuid::to_string() const {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which groups the digits 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(HEX[bytes[i] >> 4]);
    s.push_back(HEX[bytes[i] & 0xF]);
  }
  return s;
}

}  // namespace velloc
