/*
 * Finds where an HTTP/1 head ends, adjusts some header values in place before a parser reads them,
 * and classifies request targets and transfer codings. Edits never change the head's length, so
 * offsets into the buffer stay valid. Only mend_head writes to its input; the other functions
 * exposed here just read theirs.
 */
#include "tarnwick/api/rest/head.h"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>

namespace tarnwick::api::rest {
namespace {

using boost::beast::iequals;

bool blank(char c) { return c == ' ' || c == '\t'; }

bool token_char(char c) {
  static constexpr std::string_view OTHERS = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         OTHERS.find(c) != std::string_view::npos;
}

bool control(char c) {
  // Plain char may be signed, so without the cast bytes from 0x80 up could compare as below 0x20
  // and count as controls.
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

// The first blank of each run between two tokens becomes a comma.
void separate_tokens(std::span<char> value) {
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (!blank(value[i]) || !token_char(value[i - 1])) continue;
    std::size_t j = i;
    while (j < value.size() && blank(value[j])) ++j;
    // "close  upgrade" becomes "close, upgrade", while the blank in "a, b" stays because a comma
    // precedes it.
    if (j < value.size() && token_char(value[j])) value[i] = ',';
    i = j;
  }
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace

// Counts the empty line in the length and takes bare LF as well as CRLF: "GET / HTTP/1.1\r\n\r\n"
// has its first LF at 15 and gives 18. A buffer ending in "\n\r" gives nullopt until more arrives.
std::optional<std::size_t> head_length(std::string_view buffered) {
  for (std::size_t lf = buffered.find('\n'); lf != std::string_view::npos;
       lf = buffered.find('\n', lf + 1)) {
    const std::string_view after = buffered.substr(lf + 1);
    if (after.starts_with('\n')) return lf + 2;
    if (after.starts_with("\r\n")) return lf + 3;
  }
  return std::nullopt;
}

Mended mend_head(std::span<char> head) {
  Mended out;
  // Views the same memory as `head`; edits stay within one line's value, so the line ends still to
  // be searched are untouched.
  const std::string_view text(head.data(), head.size());
  std::size_t at = text.find('\n');  // the request line is the parser's alone
  while (at != std::string_view::npos && at + 1 < text.size()) {
    const std::size_t start = at + 1;
    at = text.find('\n', start);
    std::size_t end = at == std::string_view::npos ? text.size() : at;
    if (end > start && text[end - 1] == '\r') --end;
    const std::size_t colon = text.find(':', start);
    // An empty line, a folded line or one without a name: the parser's to judge.
    if (end == start || blank(text[start]) || colon == std::string_view::npos || colon >= end) {
      continue;
    }
    const std::string_view name = text.substr(start, colon - start);
    const std::span<char> value = head.subspan(colon + 1, end - colon - 1);
    if (iequals(name, "connection") || iequals(name, "proxy-connection")) {
      separate_tokens(value);
    } else if (iequals(name, "content-type")) {
      // The first Content-Type wins, and it is copied before the replacement below so that the
      // caller gets its original bytes.
      if (!out.content_type)
        out.content_type.emplace(trimmed(std::string_view(value.data(), value.size())));
      std::ranges::replace_if(value, control, ' ');
    }
  }
  return out;
}

std::optional<AbsoluteTarget> absolute_target(std::string_view target) {
  static constexpr std::array<std::string_view, 2> SCHEMES = {"http://", "https://"};
  for (std::string_view scheme : SCHEMES) {
    if (target.size() < scheme.size() || !iequals(target.substr(0, scheme.size()), scheme)) {
      continue;
    }
    const std::string_view rest = target.substr(scheme.size());
    // With no delimiter, find_first_of gives npos and min turns that into the whole rest.
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    if (end == 0) return std::nullopt;
    std::string origin_form(rest.substr(end));
    if (!origin_form.starts_with('/')) origin_form.insert(0, "/");
    return AbsoluteTarget{std::string(rest.substr(0, end)), std::move(origin_form)};
  }
  return std::nullopt;
}

bool target_form_taken(std::string_view method, std::string_view target) {
  if (target.starts_with('/')) return true;
  if (target == "*") return method == "OPTIONS";
  return absolute_target(target).has_value();
}

// Codings are counted across all values, so "chunked" twice fails, as does "gzip, chunked"; ",
// chunked," passes, and no coding at all gives false.
bool chunked_alone(std::span<const std::string_view> values) {
  std::size_t codings = 0;
  for (std::string_view value : values) {
    for (;;) {
      const std::size_t comma = value.find(',');
      const std::string_view coding = trimmed(value.substr(0, comma));
      // Empty elements of a list count for nothing.
      if (!coding.empty() && (++codings > 1 || !iequals(coding, "chunked"))) return false;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return codings == 1;
}

}  // namespace tarnwick::api::rest
