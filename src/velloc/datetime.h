#pragma once
// A UTC date-time, stored and sent as its RFC 3339 text ("2024-05-01T12:00:00.250Z").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velloc/describe.h"

namespace velloc {

struct DateTime {
  std::int64_t secs = 0;    // seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;  // 1e9 and above only during a leap second

  friend bool operator==(const DateTime&, const DateTime&) = default;
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Longest text format_rfc3339 writes.
inline constexpr std::size_t DATETIME_TEXT_MAX = 48;

// Writes the text into buf (at least DATETIME_TEXT_MAX bytes) and returns its length. Years 0 to
// 9999 take four digits; others a sign and at least four digits. A leap second is second 60.
// The fraction has 3, 6 or 9 digits, the fewest that hold it exactly, and is left out when zero.
std::size_t format_rfc3339(const DateTime& t, char* buf);
std::string to_rfc3339(const DateTime& t);

// Parses an RFC 3339 date-time with its own offset ("Z" or +hh:mm / -hh:mm) and converts it to
// UTC. Also reads the signed years that format_rfc3339 writes for years outside 0..9999.
std::optional<DateTime> parse_rfc3339(std::string_view text);

template <>
struct Describe<DateTime> : detail::Leaf<Kind::String, "DateTime", 1> {
  static void encode(Writer& w, const DateTime& t) {
    char buf[DATETIME_TEXT_MAX];
    std::size_t n = format_rfc3339(t, buf);
    detail::put_len_prefixed(w, buf, n);
  }
  // String errors as for any text; text that does not parse is DeCustom.
  static bool decode(Reader& r, DateTime& t);
};

}  // namespace velloc
