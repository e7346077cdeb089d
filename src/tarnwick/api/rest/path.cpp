/*
 * Turns the raw path of a request into decoded segments. path_segments cuts at the slashes first
 * and hands each piece to percent_decode, so an escaped slash stays inside its segment: "a%2Fb/c"
 * gives "a/b" and "c".
 */
#include "tarnwick/api/rest/path.h"

#include "fsio/utf8.h"
#include "icd/rest.h"

namespace tarnwick::api::rest {

using tarnwick_api_icd::rest::hex_digit;

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands.
    if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) << 4 | hex_digit(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> path_segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view raw = path.substr(0, slash);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would take the same
    // piece for ever.
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (raw.empty()) continue;
    if (raw == "." || raw == "..") return std::nullopt;
    std::string decoded = percent_decode(raw);
    if (!fsio::utf8::is_valid(decoded)) return std::nullopt;
    out.push_back(std::move(decoded));
  }
  return out;
}

}  // namespace tarnwick::api::rest
