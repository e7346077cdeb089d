// Query values and records: each value reader's accepted forms and fault texts, and the record
// reader's order of faults.

#include "tarnwick/api/rest/query.h"

#include <gtest/gtest.h>

namespace tarnwick::api::rest {
namespace {

// Flattens a result to one string, so that a table row can hold either outcome; the prefix keeps a
// fault apart from a value.
template <class T>
std::string fault_or_value(const std::expected<T, std::string>& r) {
  if (!r) return "fault: " + r.error();
  // Has to be decided at compile time, as std::to_string has no overload for a Uuid.
  if constexpr (std::is_same_v<T, velloc::Uuid>) {
    return r->to_string();
  } else {
    return std::to_string(*r);
  }
}

// Each text goes through both widths, so the rows around 4294967295 and 18446744073709551615 show
// the limit moving with the type. In 32 bits "99999999999x" overflows at its tenth 9, before the
// "x" is reached; in 64 bits the nines fit and the "x" is the fault.
TEST(QueryValues, UnsignedNumbers) {
  const struct {
    const char* text;
    std::string u32;
    std::string u64;
  } cases[] = {
      {"0", "0", "0"},
      {"+7", "7", "7"},
      {"007", "7", "7"},
      {"4294967295", "4294967295", "4294967295"},
      {"4294967296", "fault: number too large to fit in target type", "4294967296"},
      {"18446744073709551615", "fault: number too large to fit in target type",
       "18446744073709551615"},
      {"18446744073709551616", "fault: number too large to fit in target type",
       "fault: number too large to fit in target type"},
      {"", "fault: cannot parse integer from empty string",
       "fault: cannot parse integer from empty string"},
      {"+", "fault: invalid digit found in string", "fault: invalid digit found in string"},
      {"-", "fault: invalid digit found in string", "fault: invalid digit found in string"},
      {"-0", "fault: invalid digit found in string", "fault: invalid digit found in string"},
      {"++1", "fault: invalid digit found in string", "fault: invalid digit found in string"},
      {" 1", "fault: invalid digit found in string", "fault: invalid digit found in string"},
      {"1e3", "fault: invalid digit found in string", "fault: invalid digit found in string"},
      // The first fault met decides: the overflow comes before the letter here.
      {"99999999999x", "fault: number too large to fit in target type",
       "fault: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    // The text is streamed to tell which row failed, as the rows share this line.
    EXPECT_EQ(fault_or_value(parse_query_u32(c.text)), c.u32) << c.text;
    EXPECT_EQ(fault_or_value(parse_query_u64(c.text)), c.u64) << c.text;
  }
}

// The accepted spellings print in lower case with hyphens, whatever the case or wrapper of the
// input. The fault rows cover the checks on characters, plain length, group count and group
// lengths.
TEST(QueryValues, Uuids) {
  const std::string id = "0123abcd-89ab-7def-8123-456789abcdef";
  // The shared start of the message; each row adds the character and its position.
  const std::string bad_char =
      "fault: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
      "followed by [0-9a-fA-F-], found ";
  // Without its closing brace nothing is stripped, so the opening brace is itself the bad
  // character at 1. With only the closing one, 36 good characters come first and it is found at
  // 37.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {id, id},
      {"0123ABCD-89AB-7DEF-8123-456789ABCDEF", id},
      {"0123abcd89ab7def8123456789abcdef", id},
      {"{" + id + "}", id},
      {"urn:uuid:" + id, id},
      {"00000000-0000-4000-8000-000000000000", "00000000-0000-4000-8000-000000000000"},
      {"",
       "fault: UUID parsing failed: invalid length: expected length 32 for simple format, "
       "found 0"},
      {"0123",
       "fault: UUID parsing failed: invalid length: expected length 32 for simple format, "
       "found 4"},
      {"xyz", bad_char + "`x` at 1"},
      {"urn:uuid:0123abcg", bad_char + "`g` at 17"},
      {"{0123abcd-89ab-7def-8123-456789abcdeé}", bad_char + "`é` at 37"},
      {"{" + id, bad_char + "`{` at 1"},
      {id + "}", bad_char + "`}` at 37"},
      {"{0123abcd89ab7def8123456789abcdef}",
       "fault: UUID parsing failed: invalid group count: expected 5, found 1"},
      {"0123abcd-89ab-7def-8123",
       "fault: UUID parsing failed: invalid group count: expected 5, "
       "found 4"},
      {"0123abcd-89ab-7def-8123-4567-89ab",
       "fault: UUID parsing failed: invalid group count: expected 5, found 6"},
      {"0123abc-89ab-7def-8123-456789abcdef",
       "fault: UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
      {"0123abcd-89ab-7def-81234-56789abcdef",
       "fault: UUID parsing failed: invalid group length in group 3: expected 4, found 5"},
      // The last group's length is told as the whole text's length less 24.
      {"0123abcd-89ab-7def-8123-456789abcde",
       "fault: UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {"{0123abcd-89ab-7def-8123-456789abcdef0}",
       "fault: UUID parsing failed: invalid group length in group 4: expected 12, found 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_or_value(parse_query_uuid(c.text)), c.want) << c.text;
}

// Names match exactly: another case, an empty text or a trailing blank makes an unknown variant,
// and the message quotes the text unchanged.
TEST(QueryValues, Directions) {
  using tarnwick_api_icd::rest::Direction;
  EXPECT_EQ(parse_query_direction("Before"), Direction::Before);
  EXPECT_EQ(parse_query_direction("After"), Direction::After);
  for (const char* text : {"before", "AFTER", "", "After "}) {
    EXPECT_EQ(parse_query_direction(text).error(),
              "unknown variant `" + std::string(text) + "`, expected `Before` or `After`");
  }
}

// Two bad values are told in the order of the query, so swapping `count` and `direction` swaps the
// fault. A bare "uuid" reads as an empty value and still reaches the UUID reader. Repeating a name
// that is no field is no duplicate; `Count` is such a name, which leaves `count` missing.
TEST(QueryRecords, FaultsInReadingOrder) {
  const struct {
    const char* query;
    const char* want;  // the fault, or "" when the record reads
  } cases[] = {
      {"", "missing field `direction`"},
      {"count=x&direction=nope", "invalid digit found in string"},
      {"direction=nope&count=x", "unknown variant `nope`, expected `Before` or `After`"},
      {"count=1&count=x", "duplicate field `count`"},
      {"uuid&direction=After&count=1",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      {"direction=After", "missing field `count`"},
      {"other=1&other=2&direction=After&count=1&", ""},
      {"Count=1&direction=After", "missing field `count`"},
  };
  for (const auto& c : cases) {
    const auto r = read_log_range_request(c.query);
    // A record that reads yields "", which is what the rows without a fault expect.
    EXPECT_EQ(r ? "" : r.error(), c.want) << c.query;
  }
  // "%2B12" decodes to "+12", whose sign the number reader drops; a bare "+" would become a blank
  // and be refused as a digit.
  const auto full = read_log_range_request("unix_ms_ts=%2B12&direction=After&count=3&uuid=" +
                                           std::string(32, '0'));
  // Ends the test on a fault, as the lines below dereference the result.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->unix_ms_ts, 12u);
  EXPECT_EQ(full->uuid, velloc::Uuid{});
  EXPECT_EQ(full->count, 3u);
  // An escaped plus stays a plus while a bare one becomes a blank, and an empty `key` is given,
  // not missing.
  const auto topic = read_topic_request("path=a%2Bb+c&key=&count=0");
  ASSERT_TRUE(topic);
  EXPECT_EQ(topic->path, "a+b c");
  EXPECT_EQ(topic->key, "");
  // `count` is missing as well, but `path` stands first in the field table.
  EXPECT_EQ(read_topic_request("key=1").error(), "missing field `path`");
}

}  // namespace
}  // namespace tarnwick::api::rest
