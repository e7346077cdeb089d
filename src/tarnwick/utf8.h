#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarnwick {

// Decodes the UTF-8 sequence that starts at `text[at]` and moves `at` past it. Overlong forms,
// surrogates, values above U+10FFFF and truncated sequences are invalid: nullopt, `at` unchanged.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at);

// The offset of the first byte that does not start a valid UTF-8 sequence, or nullopt.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

}  // namespace tarnwick
