#pragma once
// Request paths: segments and percent-decoding.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::api::rest {

// Decodes %XX escapes (either case); an escape that is not two hexadecimal digits stays as sent.
// With `plus_is_space`, as in forms, "+" reads as a blank.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// The path's segments: split at "/", empty segments dropped, each decoded on its own. Nothing
// when a segment is "." or ".." as sent, or decodes to bytes that are not UTF-8.
std::optional<std::vector<std::string>> path_segments(std::string_view path);

}  // namespace tarnwick::api::rest
