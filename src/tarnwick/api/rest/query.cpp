/*
 * Reads a query string into one of three request records. Each record function pairs the record's
 * members with value readers in a local table of Field rows; read_fields then walks the decoded
 * pairs, finds the row by name and lets its setter convert and store the value. The value readers
 * know nothing of fields, so their messages do not name the one at fault. A fault can leave the
 * record half filled, but the record functions then return the text alone.
 */
#include "tarnwick/api/rest/query.h"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "fsio/utf8.h"
#include "icd/rest.h"
#include "tarnwick/api/rest/conventions.h"

namespace tarnwick::api::rest {
namespace {

using tarnwick_api_icd::rest::Direction;
using tarnwick_api_icd::rest::hex_digit;

// One field of a record: its name, whether it must be given, and how its value is stored.
struct Field {
  std::string_view name;
  bool required;
  // Converts and stores the value; returns nothing on success and the fault's text on failure, the
  // reverse of what a value reader returns.
  std::function<std::optional<std::string>(std::string_view value)> set;
};

std::expected<void, std::string> read_fields(std::string_view query, std::span<Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [name, value] : read_query_form(query)) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name) continue;
      if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", name));
      seen[i] = true;
      if (auto fault = fields[i].set(value)) return std::unexpected(std::move(*fault));
      break;
    }
  }
  // Runs after all pairs, so a bad value is told ahead of a missing field: for a log range,
  // "count=x" gives the digit fault although `direction` is missing too.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
    }
  }
  return {};
}

// A field setter from a value reader.
template <class T, class Parse>
std::function<std::optional<std::string>(std::string_view)> into(T& target, Parse parse) {
  // The setter holds a reference to the member, so the record must stay in place until read_fields
  // has returned. The member is written only after a successful parse.
  return [&target, parse](std::string_view text) -> std::optional<std::string> {
    auto v = parse(text);
    if (!v) return std::move(v.error());
    target = std::move(*v);
    return std::nullopt;
  };
}

// Cannot fail, and takes the empty text too, so "key=" counts as given.
std::expected<std::string, std::string> any_text(std::string_view text) {
  return std::string(text);
}

template <class T>
std::expected<T, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // A lone "+" has to be caught before the sign is dropped, or the loop would meet no digit and
  // the result would be 0.
  if (text == "+" || text == "-") return std::unexpected("invalid digit found in string");
  if (text.front() == '+') text.remove_prefix(1);
  T value = 0;
  // Digit by digit, as the fault that comes first decides the message.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const T digit = static_cast<T>(c - '0');
    // Tested before multiplying, as the product could wrap. In 32 bits, 429496729 followed by 6 is
    // refused, since (4294967295 - 6) / 10 is 429496728; followed by 5 the bound is 429496729 and
    // the digit is taken.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

std::string uuid_fault(std::string_view what) {
  return "UUID parsing failed: " + std::string(what);
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_query_u32(std::string_view text) {
  return parse_unsigned<std::uint32_t>(text);
}

std::expected<std::uint64_t, std::string> parse_query_u64(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text);
}

// Strips the wrapper, checks each character, then the layout, and converts last. A wrong character
// is therefore told ahead of a wrong length or group count.
std::expected<velloc::Uuid, std::string> parse_query_uuid(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;  // of `body` in `text`
  bool prefixed = false;
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
    // Shuts out the form without hyphens below: 32 digits in braces fail as a single group.
    prefixed = true;
  } else if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    offset = 9;
    prefixed = true;
  }
  std::size_t dashes = 0;
  for (std::size_t i = 0; i < body.size();) {
    if (hex_digit(body[i]) >= 0 || body[i] == '-') {
      dashes += body[i] == '-';
      ++i;
      continue;
    }
    // The whole character, though its position counts bytes.
    std::size_t next = i;
    const bool decoded = fsio::utf8::decode(body, next).has_value();
    const std::string_view ch = body.substr(i, decoded ? next - i : 1);
    // The position counts from 1 in the whole text: in "urn:uuid:0123abcg" the "g" has i = 7 and
    // offset 9, which gives 17.
    return std::unexpected(uuid_fault(fmt::format(
        "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
        "found `{}` at {}",
        ch, offset + i + 1)));
  }
  velloc::Uuid id;
  std::string digits;
  if (dashes == 0 && !prefixed) {
    if (body.size() != 32) {
      return std::unexpected(uuid_fault(fmt::format(
          "invalid length: expected length 32 for simple format, found {}", text.size())));
    }
    digits = body;
  } else {
    // Four hyphens make exactly five groups, so the loop below uses up the whole body.
    if (dashes != 4) {
      return std::unexpected(
          uuid_fault(fmt::format("invalid group count: expected 5, found {}", dashes + 1)));
    }
    static constexpr std::size_t WANT[] = {8, 4, 4, 4, 12};
    std::string_view rest = body;
    for (std::size_t g = 0; g < 5; ++g) {
      const std::size_t dash = rest.find('-');
      const std::string_view group = rest.substr(0, dash);
      if (group.size() != WANT[g]) {
        // At group 4 the earlier groups and their hyphens have taken 8 + 4 + 4 + 4 + 4 = 24
        // characters. The wrapper is counted in: 13 digits in braces make a text of 39 and are
        // told as 15.
        const std::size_t found = g == 4 ? text.size() - 24 : group.size();
        return std::unexpected(uuid_fault(fmt::format(
            "invalid group length in group {}: expected {}, found {}", g, WANT[g], found)));
      }
      digits += group;
      rest = dash == std::string_view::npos ? std::string_view{} : rest.substr(dash + 1);
    }
  }
  // Both branches leave exactly 32 hexadecimal digits and no hyphen, so hex_digit cannot return a
  // negative value here.
  for (std::size_t i = 0; i < 16; ++i) {
    id.bytes[i] =
        static_cast<std::uint8_t>(hex_digit(digits[2 * i]) << 4 | hex_digit(digits[2 * i + 1]));
  }
  return id;
}

std::expected<Direction, std::string> parse_query_direction(std::string_view text) {
  if (text == "Before") return Direction::Before;
  if (text == "After") return Direction::After;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `Before` or `After`", text));
}

std::expected<tarnwick_api_icd::rest::LogRequest, std::string> read_log_request(
    std::string_view query) {
  tarnwick_api_icd::rest::LogRequest r;
  Field fields[] = {{"count", true, into(r.count, parse_query_u32)}};
  if (auto ok = read_fields(query, fields); !ok) return std::unexpected(std::move(ok.error()));
  return r;
}

std::expected<tarnwick_api_icd::rest::LogRangeRequest, std::string> read_log_range_request(
    std::string_view query) {
  tarnwick_api_icd::rest::LogRangeRequest r;
  // The order of the rows decides which missing field is named: an empty query reports
  // `direction`, not `count`. An optional field that is not given keeps the value the record
  // started with.
  Field fields[] = {{"uuid", false, into(r.uuid, parse_query_uuid)},
                    {"unix_ms_ts", false, into(r.unix_ms_ts, parse_query_u64)},
                    {"direction", true, into(r.direction, parse_query_direction)},
                    {"count", true, into(r.count, parse_query_u32)}};
  if (auto ok = read_fields(query, fields); !ok) return std::unexpected(std::move(ok.error()));
  return r;
}

std::expected<tarnwick_api_icd::rest::TopicRequest, std::string> read_topic_request(
    std::string_view query) {
  tarnwick_api_icd::rest::TopicRequest r;
  Field fields[] = {{"path", true, into(r.path, any_text)},
                    {"key", true, into(r.key, any_text)},
                    {"count", true, into(r.count, parse_query_u32)}};
  if (auto ok = read_fields(query, fields); !ok) return std::unexpected(std::move(ok.error()));
  return r;
}

}  // namespace tarnwick::api::rest
