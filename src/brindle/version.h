#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brindle::version {

enum class Version : std::uint8_t { V1 = 1 };

// The value log's marker file: "VLG" and the format version.
inline void write_file_header(std::string& out) {
  out.append("VLG");
  out.push_back(static_cast<char>(Version::V1));
}

// Whether a marker file names this format; bytes after the fourth are not looked at.
inline bool is_supported(std::string_view marker) {
  return marker.size() >= 4 && marker.substr(0, 3) == "VLG" &&
         static_cast<std::uint8_t>(marker[3]) == static_cast<std::uint8_t>(Version::V1);
}

}  // namespace brindle::version
