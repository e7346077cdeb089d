#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tundle::version {

// The format of a keyspace folder, named by its "version" file: "TND" and the format byte.
enum class Version : std::uint8_t { V1 = 1, V2 = 2 };

inline constexpr char MAGIC[3] = {'T', 'N', 'D'};
inline constexpr std::size_t HEADER_SIZE = 4;

const char* debug_name(Version v);

// Appends the 4-byte header of `v`.
void write_file_header(Version v, std::string& out);

// Judges the first 4 bytes of a "version" file: the format it names, or the payload of the
// `InvalidVersion` error (absent when the header is missing or unknown).
std::expected<Version, std::optional<Version>> parse_file_header(std::string_view bytes);

}  // namespace tundle::version
