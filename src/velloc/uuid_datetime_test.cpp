/*
 * Pins the UUID and timestamp types in their text and wire forms, along with the error that
 * malformed bytes must give. Round trips are checked against literals as well as against
 * themselves, so matching mistakes in the two directions cannot cancel out. The timestamp tests
 * share one base time that comes from the parser under test, and TextForm ties it to a fixed count
 * of seconds.
 */
#include <gtest/gtest.h>

#include "velloc/datetime.h"
#include "velloc/de.h"
#include "velloc/ser.h"
#include "velloc/uuid.h"

namespace {

using velloc::DateTime;
using velloc::Uuid;
using velloc::error::Error;
using Bytes = std::vector<std::uint8_t>;

TEST(Uuid, ByteStringForm) {
  Uuid u;
  for (std::uint8_t i = 0; i < 16; ++i) u.bytes[i] = i;
  Bytes b = *velloc::ser::serialize_with_flavor(u);
  ASSERT_EQ(b.size(), 17u);
  EXPECT_EQ(b[0], 0x10);
  EXPECT_EQ(*velloc::de::from_bytes<Uuid>(b), u);
  EXPECT_EQ(u.to_string(), "00010203-0405-0607-0809-0a0b0c0d0e0f");

  Bytes too_long(17, 0);
  too_long[0] = 0x11;  // declares 17, holds 16
  EXPECT_EQ(velloc::de::from_bytes<Uuid>(too_long).error(), Error::DeserializeUnexpectedEnd);
  // Declares 15 with 16 bytes present, so the bytes can be taken and it is the type's own length
  // rule that fails.
  Bytes short_len(17, 0);
  short_len[0] = 0x0F;
  EXPECT_EQ(velloc::de::from_bytes<Uuid>(short_len).error(), Error::DeCustom);
}

DateTime noon() { return *velloc::parse_rfc3339("2024-05-01T12:00:00Z"); }

TEST(DateTime, TextForm) {
  DateTime t = noon();
  // Anchors the parser to an absolute value before the cases below build on it.
  EXPECT_EQ(t.secs, 1714564800);
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 1'500'000 ns does not fit
  // three digits, so it prints as .001500.
  const Case cases[] = {
      {0, "2024-05-01T12:00:00Z"},
      {250'000'000, "2024-05-01T12:00:00.250Z"},
      {1'000, "2024-05-01T12:00:00.000001Z"},
      {1'500'000, "2024-05-01T12:00:00.001500Z"},
      {123, "2024-05-01T12:00:00.000000123Z"},
  };
  for (const auto& c : cases) {
    DateTime v{t.secs, c.nanos};
    EXPECT_EQ(velloc::to_rfc3339(v), c.text);
    EXPECT_EQ(velloc::parse_rfc3339(c.text), v) << c.text;
  }
  // A leap second: second 59 with a nanosecond part past one billion shows as second 60.
  DateTime leap{t.secs + 59, 1'250'000'000};
  EXPECT_EQ(velloc::to_rfc3339(leap), "2024-05-01T12:00:60.250Z");
  EXPECT_EQ(velloc::parse_rfc3339("2024-05-01T12:00:60.250Z"), leap);
}

TEST(DateTime, YearsOutsideFourDigits) {
  // Year 10000 and year -1 (1 BCE), both at midnight of 1 January.
  DateTime y10000{253402300800, 0};
  DateTime yminus1{-62198755200, 0};
  // A year above 9999 or below zero carries a sign, and -1 is padded to four digits.
  EXPECT_EQ(velloc::to_rfc3339(y10000), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(velloc::to_rfc3339(yminus1), "-0001-01-01T00:00:00Z");
  EXPECT_EQ(velloc::parse_rfc3339("+10000-01-01T00:00:00Z"), y10000);
  EXPECT_EQ(velloc::parse_rfc3339("-0001-01-01T00:00:00Z"), yminus1);
  EXPECT_EQ(velloc::to_rfc3339({0, 0}), "1970-01-01T00:00:00Z");
}

TEST(DateTime, OffsetsAndRejections) {
  // The offset is taken off to reach UTC: 14:30 less 02:30 is 12:00, and 11:00 plus 01:00 in the
  // next case is too.
  EXPECT_EQ(velloc::parse_rfc3339("2024-05-01T14:30:00+02:30"), (DateTime{noon().secs, 0}));
  // A lower-case t is accepted, and .25 is scaled to 250'000'000 ns, not read as 25.
  EXPECT_EQ(velloc::parse_rfc3339("2024-05-01t11:00:00.25-01:00"),
            (DateTime{noon().secs, 250'000'000}));
  // Faults of form and of calendar alike are refused; 29 February fails in 2023 but parses in the
  // leap year 2024 after the loop.
  const char* bad[] = {"",
                       "2024-05-01T12:00:00",
                       "2024-05-01 12:00Z",
                       "2024-13-01T12:00:00Z",
                       "2023-02-29T12:00:00Z",
                       "2024-05-01T24:00:00Z",
                       "2024-05-01T12:00:00.Z",
                       "2024-05-01T12:00:00+2:00",
                       "2024-05-01T12:00:00Zjunk",
                       "24-05-01T12:00:00Z"};
  for (const char* s : bad) EXPECT_FALSE(velloc::parse_rfc3339(s)) << s;
  EXPECT_TRUE(velloc::parse_rfc3339("2024-02-29T12:00:00Z"));
}

TEST(DateTime, WireForm) {
  Bytes b = *velloc::ser::serialize_with_flavor(noon());
  // One length byte and 20 characters of text.
  ASSERT_EQ(b.size(), 21u);
  EXPECT_EQ(b[0], 20);
  EXPECT_EQ(std::string(b.begin() + 1, b.end()), "2024-05-01T12:00:00Z");
  EXPECT_EQ(*velloc::de::from_bytes<DateTime>(b), noon());
  // Readable text that is no timestamp is DeCustom; the lone 0xFF below fails sooner, at the UTF-8
  // check.
  Bytes junk{0x03, 'a', 'b', 'c'};
  EXPECT_EQ(velloc::de::from_bytes<DateTime>(junk).error(), Error::DeCustom);
  Bytes bad_utf8{0x01, 0xFF};
  EXPECT_EQ(velloc::de::from_bytes<DateTime>(bad_utf8).error(), Error::DeserializeBadUtf8);
}

}  // namespace
