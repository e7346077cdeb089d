/*
 * Pins the bytes velloc's serializer writes and the values or errors its deserializer returns. The
 * record types below get their wire form from the Describe specializations, and the tests reach
 * the codec through enc and dec. Expected bytes are mostly spelled out rather than obtained by a
 * round trip, so a change made to both directions at once still fails.
 */
#include <gtest/gtest.h>

#include <limits>

#include "velloc/de.h"
#include "velloc/ser.h"

namespace {

using velloc::error::Error;
using Bytes = std::vector<std::uint8_t>;

// The result is dereferenced without a check, so use this only for values that serialize.
template <class T>
Bytes enc(const T& v) {
  return *velloc::ser::serialize_with_flavor(v);
}
template <class T>
std::expected<T, Error> dec(const Bytes& b) {
  return velloc::de::from_bytes<T>(b);
}
// n bytes of 0xFF and then `last`: a varint whose first n groups of 7 bits are all ones. ff(4,
// 0x0F) holds 28 + 4 = 32 one bits, the largest u32.
Bytes ff(std::size_t n, std::uint8_t last) {
  Bytes b(n, 0xFF);
  b.push_back(last);
  return b;
}

// A record family covering every combinator.
struct Inner {
  std::uint8_t alpha = 0;
  bool beta = false;
  friend bool operator==(const Inner&, const Inner&) = default;
};
struct Triple {
  std::uint8_t a = 0;
  bool b = false;
  std::string c;
  friend bool operator==(const Triple&, const Triple&) = default;
};
struct Unit1 {};
// A type of its own rather than an alias, so that Describe can be specialized for it; the
// inherited constructors let Example{1.0f} pick its alternative.
struct Example : std::variant<Unit1, float, Triple, Inner> {
  using variant::variant;
};
enum class Color : std::uint8_t { Red, Green, Blue, Black };
struct Wrapped {
  double v = 0;
};

}  // namespace

// The names do not reach the bytes: Inner{9, false} is written as 09 00, the fields in the order
// listed here.
template <>
struct velloc::Describe<Inner> : velloc::Struct<"Inner", velloc::field<"alpha", &Inner::alpha>,
                                                velloc::field<"beta", &Inner::beta>> {};
template <>
struct velloc::Describe<Triple>
    : velloc::TupleStruct<"Triple", &Triple::a, &Triple::b, &Triple::c> {};
// The variants must stand in the order of the std::variant alternatives. The position is the index
// on the wire, so Inner is written after 0x03.
template <>
struct velloc::Describe<Example>
    : velloc::Enum<"ExampleEnum", velloc::unit_variant<"UnitVariant", Unit1>,
                   velloc::newtype_variant<"NewtypeVariant", float>,
                   velloc::tuple_variant<"TupleVariant", Triple>,
                   velloc::struct_variant<"StructVariant", Inner>> {};
// One name per enumerator, in the same order: Blue, the third, is written as 0x02.
template <>
struct velloc::Describe<Color> : velloc::UnitEnum<"Color", "Red", "Green", "Blue", "Black"> {};
// A newtype adds no bytes of its own; its encoding equals that of the double inside.
template <>
struct velloc::Describe<Wrapped> : velloc::Newtype<"Wrapped", &Wrapped::v> {};

namespace {

// Varints put the low 7 bits first and set the high bit while more bytes follow: 300 = 2 * 128 +
// 44 becomes 0x2C | 0x80 = 0xAC, then 0x02. The last byte of a maximum holds the bits left over:
// 16 - 14 = 2 for u16, 64 - 63 = 1 for u64, 128 - 126 = 2 for u128.
TEST(Varint, GoldenEncodings) {
  EXPECT_EQ(enc(std::uint16_t{65535}), (Bytes{0xFF, 0xFF, 0x03}));
  EXPECT_EQ(enc(std::uint32_t{300}), (Bytes{0xAC, 0x02}));
  EXPECT_EQ(enc(std::numeric_limits<std::uint32_t>::max()), ff(4, 0x0F));
  EXPECT_EQ(enc(std::numeric_limits<std::uint64_t>::max()), ff(9, 0x01));
  EXPECT_EQ(enc(~velloc::u128{0}), ff(18, 0x03));
  EXPECT_EQ(enc(velloc::Usize{300}), (Bytes{0xAC, 0x02}));
  // Both sides of the step from one byte to two: 127 is the largest value that fits in 7 bits.
  EXPECT_EQ(enc(std::uint32_t{0}), (Bytes{0x00}));
  EXPECT_EQ(enc(std::uint32_t{127}), (Bytes{0x7F}));
  EXPECT_EQ(enc(std::uint32_t{128}), (Bytes{0x80, 0x01}));
}

TEST(Varint, DecodeLimits) {
  struct Case {
    Bytes in;
    int width;
    std::optional<Error> err;
  };
  // The last byte a width allows may carry only the leftover bits: for u16 a third byte of 0x03
  // fits, while 0x04 would set bit 16. A third byte of 0xFF is a bad varint rather than a missing
  // fourth byte, but input that stops after two continued bytes is an unexpected end. A longer
  // form than needed, 80 00 for zero, is accepted.
  const Case cases[] = {
      {{0xFF, 0xFF, 0x03}, 16, std::nullopt},
      {{0xFF, 0xFF, 0x04}, 16, Error::DeserializeBadVarint},
      {{0xFF, 0xFF, 0xFF}, 16, Error::DeserializeBadVarint},
      {{0xFF, 0xFF}, 16, Error::DeserializeUnexpectedEnd},
      {ff(4, 0x0F), 32, std::nullopt},
      {ff(4, 0x10), 32, Error::DeserializeBadVarint},
      {{0x80, 0x00}, 32, std::nullopt},
      {ff(9, 0x01), 64, std::nullopt},
      {ff(9, 0x02), 64, Error::DeserializeBadVarint},
      {ff(18, 0x03), 128, std::nullopt},
      {ff(18, 0x04), 128, Error::DeserializeBadVarint},
      {{}, 64, Error::DeserializeUnexpectedEnd},
  };
  for (const auto& c : cases) {
    std::optional<Error> got;
    // The width selects the type to decode as, and success becomes nullopt, so a single comparison
    // covers both outcomes.
    switch (c.width) {
      case 16:
        got = dec<std::uint16_t>(c.in) ? std::nullopt
                                       : std::optional(dec<std::uint16_t>(c.in).error());
        break;
      case 32:
        got = dec<std::uint32_t>(c.in) ? std::nullopt
                                       : std::optional(dec<std::uint32_t>(c.in).error());
        break;
      case 64:
        got = dec<std::uint64_t>(c.in) ? std::nullopt
                                       : std::optional(dec<std::uint64_t>(c.in).error());
        break;
      default:
        got =
            dec<velloc::u128>(c.in) ? std::nullopt : std::optional(dec<velloc::u128>(c.in).error());
        break;
    }
    EXPECT_EQ(got, c.err) << "width " << c.width << " size " << c.in.size();
  }
  // The table above compares errors only; these lines check the decoded values.
  EXPECT_EQ(*dec<std::uint16_t>({0xFF, 0xFF, 0x03}), 65535);
  EXPECT_EQ(*dec<std::uint32_t>({0x80, 0x00}), 0u);
  EXPECT_EQ(*dec<std::uint64_t>(ff(9, 0x01)), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(*dec<velloc::u128>(ff(18, 0x03)) == ~velloc::u128{0});
}

// Zigzag maps n >= 0 to 2n and n < 0 to -2n - 1, so small magnitudes stay short: 32767 becomes
// 65534 (FE FF 03) and -32768 becomes 65535 (FF FF 03).
TEST(Zigzag, SignedGolden) {
  EXPECT_EQ(enc(std::int16_t{-1}), (Bytes{0x01}));
  EXPECT_EQ(enc(std::int16_t{1}), (Bytes{0x02}));
  EXPECT_EQ(enc(std::int16_t{32767}), (Bytes{0xFE, 0xFF, 0x03}));
  EXPECT_EQ(enc(std::int16_t{-32768}), (Bytes{0xFF, 0xFF, 0x03}));
  // An i8 is written as its raw byte, without zigzag, which would have given 0x01.
  EXPECT_EQ(enc(std::int8_t{-1}), (Bytes{0xFF}));
  EXPECT_EQ(enc(std::numeric_limits<std::int64_t>::min()), ff(9, 0x01));
  EXPECT_EQ(enc(velloc::Isize{-2}), (Bytes{0x03}));
  // Ordered by zigzag code, so each sample's index is also its single encoded byte.
  const std::int64_t samples[] = {0, -1, 1, -2, 2};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(enc(samples[i]), Bytes{std::uint8_t(i)});
  EXPECT_EQ(*dec<std::int16_t>({0xFF, 0xFF, 0x03}), -32768);
  EXPECT_EQ(*dec<std::int64_t>(ff(9, 0x01)), std::numeric_limits<std::int64_t>::min());
  // The magnitude needs more than 64 bits, so the round trip exercises the upper half too.
  velloc::i128 m = -(velloc::i128{1} << 100);
  EXPECT_TRUE(*dec<velloc::i128>(enc(m)) == m);
}

TEST(Scalars, FloatsBoolsAndOptions) {
  // Floats are fixed-width and little-endian: 1.0f has the bits 0x3F800000, written lowest byte
  // first.
  EXPECT_EQ(enc(1.0f), (Bytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(enc(-2.5), (Bytes{0, 0, 0, 0, 0, 0, 0x04, 0xC0}));
  EXPECT_EQ(*dec<double>({0, 0, 0, 0, 0, 0, 0x04, 0xC0}), -2.5);
  EXPECT_EQ(dec<float>({0, 0, 0x80}).error(), Error::DeserializeUnexpectedEnd);
  EXPECT_EQ(enc(std::string{}), (Bytes{0x00}));
  EXPECT_EQ(enc(std::optional<std::string>{}), (Bytes{0x00}));
  // The 0x01 tag comes before the string's own length, which keeps a present empty string apart
  // from an absent one.
  EXPECT_EQ(enc(std::optional<std::string>{""}), (Bytes{0x01, 0x00}));
  EXPECT_EQ(dec<bool>({0x02}).error(), Error::DeserializeBadBool);
  EXPECT_EQ(dec<std::optional<std::uint8_t>>({0x02}).error(), Error::DeserializeBadOption);
  EXPECT_EQ(*dec<std::optional<std::uint8_t>>({0x01, 0x07}), std::optional<std::uint8_t>(7));
  // A character is written as a length-prefixed UTF-8 string: two bytes for U+00E9.
  EXPECT_EQ(enc(U'é'), (Bytes{0x02, 0xC3, 0xA9}));
  EXPECT_EQ(*dec<char32_t>({0x02, 0xC3, 0xA9}), U'é');
}

TEST(Strings, LengthsAndUtf8) {
  EXPECT_EQ(enc(std::string("hi")), (Bytes{0x02, 'h', 'i'}));
  EXPECT_EQ(dec<std::string>({0x05, 'a', 'b', 'c', 'd'}).error(), Error::DeserializeUnexpectedEnd);
  EXPECT_EQ(dec<std::string>({0x02, 0xC3, 0x28}).error(), Error::DeserializeBadUtf8);
  // In order: an overlong form of zero, the surrogate U+D800, U+110000 just past the last code
  // point, a byte that cannot start a sequence, and a three-byte sequence whose last byte is not a
  // continuation.
  const Bytes bad[] = {{0x02, 0xC0, 0x80},
                       {0x03, 0xED, 0xA0, 0x80},
                       {0x04, 0xF4, 0x90, 0x80, 0x80},
                       {0x01, 0xFF},
                       {0x03, 0xE2, 0x82, 0x41}};
  for (const auto& b : bad) EXPECT_EQ(dec<std::string>(b).error(), Error::DeserializeBadUtf8);
  // A run of ASCII followed by sequences of two, three and four bytes.
  std::string mixed = "plain ascii run, then é, € and 😀 at the end";
  EXPECT_EQ(*dec<std::string>(enc(mixed)), mixed);
}

// Types that occupy no bytes decode from nothing, whereas an enum still needs its index and a
// string its length.
TEST(Empty, InputForZeroSizeTypes) {
  const Bytes none;
  EXPECT_TRUE(dec<velloc::Unit>(none));
  EXPECT_TRUE(dec<std::tuple<>>(none));
  EXPECT_EQ(dec<bool>(none).error(), Error::DeserializeUnexpectedEnd);
  EXPECT_EQ(dec<std::string>(none).error(), Error::DeserializeUnexpectedEnd);
  EXPECT_EQ(dec<Example>(none).error(), Error::DeserializeUnexpectedEnd);
}

TEST(Enums, VariantsAndIndexes) {
  EXPECT_EQ(enc(Example{Unit1{}}), (Bytes{0x00}));
  EXPECT_EQ(enc(Example{1.0f}), (Bytes{0x01, 0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(enc(Example{Triple{7, true, "x"}}), (Bytes{0x02, 0x07, 0x01, 0x01, 'x'}));
  EXPECT_EQ(enc(Example{Inner{9, false}}), (Bytes{0x03, 0x09, 0x00}));
  // Four is one past the last variant's index.
  EXPECT_EQ(dec<Example>({0x04}).error(), Error::DeCustom);
  // The index is itself a varint, so the two-byte form of zero still selects the first variant.
  EXPECT_EQ(dec<Example>({0x80, 0x00})->index(), 0u);
  auto t = dec<Example>({0x02, 0x07, 0x01, 0x01, 'x'});
  ASSERT_TRUE(t);
  EXPECT_EQ(std::get<Triple>(*t), (Triple{7, true, "x"}));
  EXPECT_EQ(enc(Color::Blue), (Bytes{0x02}));
  EXPECT_EQ(*dec<Color>({0x03}), Color::Black);
  EXPECT_EQ(dec<Color>({0x04}).error(), Error::DeCustom);
  EXPECT_EQ(enc(Wrapped{-2.5}), enc(-2.5));
}

TEST(Containers, SequencesMapsTuples) {
  // Sequences start with their element count; the fixed-size array and the tuple below do not, as
  // the type already gives it.
  EXPECT_EQ(enc(std::vector<std::uint8_t>{1, 2}), (Bytes{0x02, 0x01, 0x02}));
  EXPECT_EQ(enc(velloc::ByteArray{{1, 2}}), (Bytes{0x02, 0x01, 0x02}));
  EXPECT_EQ(enc(std::array<std::uint8_t, 3>{1, 2, 3}), (Bytes{1, 2, 3}));
  EXPECT_EQ(enc(std::tuple<std::int8_t, std::uint16_t, std::int32_t>{-1, 300, -2}),
            (Bytes{0xFF, 0xAC, 0x02, 0x03}));
  std::map<std::string, double> m{{"a", 1.0}};
  EXPECT_EQ(*dec<decltype(m)>(enc(m)), m);
  // A repeated key keeps the last value.
  auto dup = dec<std::map<std::string, std::uint8_t>>({0x02, 0x01, 'k', 0x01, 0x01, 'k', 0x02});
  EXPECT_EQ(dup->at("k"), 2);
  std::vector<std::string> seq{"a", "", "bc"};
  EXPECT_EQ(*dec<decltype(seq)>(enc(seq)), seq);
  // A value followed by extra bytes decodes; the extra bytes are ignored.
  EXPECT_EQ(*dec<std::uint8_t>({0x05, 0x06, 0x07}), 5);
}

TEST(Containers, HostileCountsCostNothing) {
  // 2^40 elements declared, 3 bytes present.
  Bytes b{0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 1, 2, 3};
  // Room for the declared count would take 1 TiB even at one byte per element, so decoding has to
  // fail by running out of input, not by allocating first.
  EXPECT_EQ(dec<std::vector<std::uint8_t>>(b).error(), Error::DeserializeUnexpectedEnd);
  EXPECT_EQ(dec<std::vector<std::uint32_t>>(b).error(), Error::DeserializeUnexpectedEnd);
  EXPECT_EQ(dec<std::vector<std::string>>(b).error(), Error::DeserializeUnexpectedEnd);
  // The first bad element is the result, even when the count is too large.
  EXPECT_EQ(dec<std::vector<bool>>({0x64, 0x01, 0x02}).error(), Error::DeserializeBadBool);
  // Elements that take no bytes are capped.
  EXPECT_EQ(dec<std::vector<velloc::Unit>>(b).error(), Error::DeCustom);
  // A small count of elements without bytes is accepted, though no input follows the count.
  EXPECT_EQ(dec<std::vector<velloc::Unit>>({0x03})->size(), 3u);
}

TEST(Errors, DebugNames) {
  EXPECT_EQ(velloc::error::debug_name(Error::WontImplement), "WontImplement");
  EXPECT_EQ(velloc::error::debug_name(Error::DeserializeBadVarint), "DeserializeBadVarint");
  EXPECT_EQ(velloc::error::debug_name(Error::DeCustom), "DeCustom");
  EXPECT_EQ(velloc::error::debug_name(Error::CollectStrError), "CollectStrError");
  // Pins the number as well as the name, so renumbering the errors fails here.
  EXPECT_EQ(static_cast<int>(Error::CollectStrError), 15);
}

}  // namespace
