/*
 * Writes and recognises the header, whose last byte is the enum's numeric value.
 */
#include "tundle/version.h"

#include <cstring>

namespace tundle::version {

const char* debug_name(Version v) { return v == Version::V1 ? "V1" : "V2"; }

void write_file_header(Version v, std::string& out) {
  out.append(MAGIC, sizeof MAGIC);
  out.push_back(static_cast<char>(v));
}

std::expected<Version, std::optional<Version>> parse_file_header(std::string_view bytes) {
  if (bytes.size() < HEADER_SIZE || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) {
    return std::unexpected(std::nullopt);
  }
  switch (static_cast<std::uint8_t>(bytes[3])) {
    case 1:
      // V1 is recognised yet returned as the error, which lets a caller tell it from an unknown
      // header; V2 alone succeeds.
      return std::unexpected(Version::V1);
    case 2:
      return Version::V2;
    default:
      return std::unexpected(std::nullopt);
  }
}

}  // namespace tundle::version
