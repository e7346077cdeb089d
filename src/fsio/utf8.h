#pragma once
// The one UTF-8 check of the system, for names read from disk and text read from files.
// Well-formed means no overlong forms, no surrogates, nothing above U+10FFFF and no truncated
// sequence.
//
//   std::size_t at = 0;
//   while (auto c = fsio::utf8::decode(text, at)) ...  // `at` moves past each character
//   if (auto bad = fsio::utf8::find_invalid(text)) ... // offset of the first bad byte
//   fsio::utf8::append(out, U'\u00e9');                // two bytes, C3 A9

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fsio::utf8 {

// Decodes the sequence that starts at `text[at]` (at < text.size()) and moves `at` past it;
// nullopt with `at` unchanged when it is not well-formed.
std::optional<char32_t> decode(std::string_view text, std::size_t& at);

// The offset of the first byte that does not start a well-formed sequence, or nullopt.
std::optional<std::size_t> find_invalid(std::string_view text);

inline bool is_valid(std::string_view text) { return !find_invalid(text); }

// Appends the encoding of `c` (a scalar value: at most U+10FFFF, no surrogate).
void append(std::string& out, char32_t c);

}  // namespace fsio::utf8
