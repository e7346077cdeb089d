/*
 * Converts between RFC 3339 text and a DateTime, which holds seconds since 1970-01-01 UTC and
 * nanoseconds. Formatting splits the seconds into a day and a second of the day and turns the day
 * into a civil date; parsing checks the fields, goes back through days_from_civil and takes off
 * the offset. Both sides mark a leap second by nanoseconds of 1e9 or more on top of second 59.
 * Decoding reads a length-prefixed string and hands it to the parser.
 */
#include "velloc/datetime.h"

#include <fmt/format.h>

namespace velloc {

namespace {

constexpr std::int64_t SECS_PER_DAY = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day last; January and February therefore count
  // to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the truncating division round down for negative years: y = -1 gives era
  // -1, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: April gives 155 / 5
  // = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Day 1460 is the leap day closing the fourth
  // year: (1460 - 1) / 365 = 3 keeps it there, where 1460 / 365 would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

// Reads exactly n digits.
bool digits(std::string_view s, std::size_t& i, std::size_t n, unsigned& out) {
  // The subtraction relies on i <= s.size(). On failure neither i nor out changes.
  if (s.size() - i < n) return false;
  unsigned v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  i += n;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

}  // namespace

// Returns the length written; no null is appended, so the caller must use that length.
std::size_t format_rfc3339(const DateTime& t, char* buf) {
  std::int64_t secs = t.secs;
  std::uint32_t nanos = t.nanos;
  std::uint32_t leap = 0;
  if (nanos >= 1'000'000'000) {  // a leap second shows as second 60
    nanos -= 1'000'000'000;
    leap = 1;
  }
  std::int64_t days = secs / SECS_PER_DAY;
  std::int64_t sod = secs % SECS_PER_DAY;
  // Division truncates toward zero, so times before 1970 need a correction: secs = -1 gives day 0
  // and second -1, which become day -1 and second 86399, that is 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += SECS_PER_DAY;
    --days;
  }
  Civil c = civil_from_days(days);
  char* out = buf;
  if (c.y >= 0 && c.y <= 9999) {
    out = fmt::format_to(out, "{:04}", c.y);
  } else {
    out = fmt::format_to(out, "{}{:04}", c.y < 0 ? '-' : '+', c.y < 0 ? -c.y : c.y);
  }
  out = fmt::format_to(out, "-{:02}-{:02}T{:02}:{:02}:{:02}", c.m, c.d, sod / 3600, sod / 60 % 60,
                       sod % 60 + leap);
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500'000'000 prints .500 and 250'000
  // prints .000250.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out = fmt::format_to(out, ".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out = fmt::format_to(out, ".{:06}", nanos / 1'000);
    } else {
      out = fmt::format_to(out, ".{:09}", nanos);
    }
  }
  *out++ = 'Z';
  return static_cast<std::size_t>(out - buf);
}

std::string to_rfc3339(const DateTime& t) {
  char buf[DATETIME_TEXT_MAX];
  return std::string(buf, format_rfc3339(t, buf));
}

std::optional<DateTime> parse_rfc3339(std::string_view s) {
  std::size_t i = 0;
  std::int64_t year;
  // A signed year takes 4 to 9 digits, which covers the years the formatter writes with a sign up
  // to that length; a tenth digit is left over and fails the test for '-'.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    bool neg = s[0] == '-';
    i = 1;
    std::size_t start = i;
    std::int64_t y = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 9) {
      y = y * 10 + (s[i] - '0');
      ++i;
    }
    if (i - start < 4) return std::nullopt;
    year = neg ? -y : y;
  } else {
    unsigned y;
    if (!digits(s, i, 4, y)) return std::nullopt;
    year = y;
  }
  unsigned mon, day, hh, mm, ss;
  if (!expect(s, i, '-') || !digits(s, i, 2, mon) || !expect(s, i, '-') || !digits(s, i, 2, day)) {
    return std::nullopt;
  }
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
  ++i;
  if (!digits(s, i, 2, hh) || !expect(s, i, ':') || !digits(s, i, 2, mm) || !expect(s, i, ':') ||
      !digits(s, i, 2, ss)) {
    return std::nullopt;
  }
  // The month is checked before days_in_month, which indexes its table with m - 1.
  if (mon < 1 || mon > 12 || day < 1 || day > days_in_month(year, mon) || hh > 23 || mm > 59 ||
      ss > 60) {
    return std::nullopt;
  }
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    // The first digit is worth 1e8 ns, so .25 gives 250'000'000; after nine digits the scale is 0.
    std::uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;  // digits past the ninth drop
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    bool neg = s[i] == '-';
    ++i;
    unsigned oh, om;
    if (!digits(s, i, 2, oh) || !expect(s, i, ':') || !digits(s, i, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = static_cast<std::int64_t>(oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Text left after the zone makes the whole input invalid.
  if (i != s.size()) return std::nullopt;
  if (ss == 60) {  // a leap second is the last second of the minute with its nanos past 1e9
    ss = 59;
    nanos += 1'000'000'000;
  }
  DateTime t;
  // The offset is how far local time is ahead of UTC, hence subtracted: 12:00:00+02:00 becomes
  // 10:00:00Z.
  t.secs = days_from_civil(year, mon, day) * SECS_PER_DAY + hh * 3600 + mm * 60 + ss - offset;
  t.nanos = nanos;
  return t;
}

bool Describe<DateTime>::decode(Reader& r, DateTime& t) {
  std::size_t n;
  const std::uint8_t* p = detail::take_len_prefixed(r, n);
  if (!p) return false;
  // Checked before parsing, so broken bytes report BadUtf8 and well-formed text that is no date
  // reports DeCustom. t is assigned only on success.
  if (!valid_utf8(p, n)) return r.fail(error::Error::DeserializeBadUtf8);
  auto parsed = parse_rfc3339(std::string_view(reinterpret_cast<const char*>(p), n));
  if (!parsed) return r.fail(error::Error::DeCustom);
  t = *parsed;
  return true;
}

}  // namespace velloc
