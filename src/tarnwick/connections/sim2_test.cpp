// The interface tester over its raw link (answers byte for byte, errors, the schema report, reset)
// and its text handlers on their own.

#include "tarnwick/connections/sim2.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "rt/task.h"
#include "tarnwick/connections/test_util.h"
#include "velloc/de.h"

namespace {

using namespace tarnwick::connections;
using namespace tarnwick::connections::testing;
namespace it = tarnwick_sim_icd::interface_tester;
namespace standard_icd = velloc_rpc::standard_icd;
using velloc_schema::key::Key;

// Shortens a key to the two bytes the tester uses in its replies, so that a wanted key can be
// given as an endpoint's own constant.
VarKey k2(const Key& k) { return VarKey(k).shrunk_to(VarKeyKind::Key2); }

// One request and what the tester must answer: the response body under the endpoint's response
// key, or an error reply (its one body byte) under the error key, both folded to two bytes.
struct Case {
  std::string name;
  // Sent at exactly this width. Case::of and Case::error leave it full; the cases about key width
  // build the struct directly, to shorten it to one, two or four bytes.
  VarKey key;
  std::string body;
  Key resp_key;
  std::string want;

  template <class E>
  static Case of(std::string name, std::string body, std::string want) {
    return Case{std::move(name), VarKey(E::REQ_KEY), std::move(body), E::RESP_KEY, std::move(want)};
  }
  // An error reply comes under the one shared error key, whatever endpoint was asked, so the key
  // tells a refusal from an answer and the body says which error it is.
  template <class E>
  static Case error(std::string name, std::string body, std::string error_byte) {
    return Case{std::move(name), VarKey(E::REQ_KEY), std::move(body), standard_icd::ERROR_KEY,
                std::move(error_byte)};
  }
};

// Puts no blank at either end: repeat("ff", 3) gives "ff ff ff", so bytes added after it must
// bring their own blank.
std::string repeat(const std::string& byte, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + byte;
  return out;
}

// Integers wider than 8 bits travel as varints: seven bits a byte, lowest first, with the top bit
// set while more follow. 65535 is ff ff 03, since 127 + 127 * 128 + 3 * 16384 = 65535. Signed ones
// are zigzag-coded first, 0, -1, 1 becoming 0, 1, 2, which is why -1 is 01. An 8-bit integer is
// one plain byte, and floats are little-endian.
std::vector<Case> answer_cases() {
  const std::string DESER = "02", UNKNOWN = "04", KEY_TOO_SMALL = "06";
  // The cases run in this order against one device, with errors between good requests, so they
  // also show that a refused request leaves the link in use. ff ff 04 is refused because 4 * 16384
  // = 65536 needs a 17th bit.
  return {
      Case::of<it::U8ToI8Endpoint>("u8 200 is i8 -56", "c8", "c8"),
      Case::of<it::I8ToU8Endpoint>("i8 -1 is u8 255", "ff", "ff"),
      Case::of<it::U16ToI16Endpoint>("u16 65535 is i16 -1", "ff ff 03", "01"),
      Case::of<it::I16ToU16Endpoint>("i16 -1 is u16 65535", "01", "ff ff 03"),
      Case::of<it::U32ToI32Endpoint>("u32 2^31 is the smallest i32", "80 80 80 80 08",
                                     "ff ff ff ff 0f"),
      Case::of<it::I64ToU64Endpoint>("i64 -1 is the largest u64", "01", repeat("ff", 9) + " 01"),
      Case::of<it::I128ToU128Endpoint>("i128 -1 is 2^128 - 1", "01", repeat("ff", 18) + " 03"),
      Case::of<it::U128ToI128Endpoint>("u128 2^127 is the smallest i128", repeat("80", 18) + " 02",
                                       repeat("ff", 18) + " 03"),
      Case::error<it::U16ToI16Endpoint>("u16 beyond its varint limit", "ff ff 04", DESER),
      Case::of<it::StructUToIEndpoint>(
          "every largest unsigned field is -1",
          "ff ff ff 03 ff ff ff ff 0f " + repeat("ff", 9) + " 01 " + repeat("ff", 18) + " 03",
          "ff 01 01 01 01"),
      Case::error<it::StructUToIEndpoint>("a record that ends early", "ff ff ff 03", DESER),
      Case::of<it::InvertEndpoint>("invert false", "00", "01"),
      Case::of<it::InvertEndpoint>("invert true", "01", "00"),
      Case::error<it::InvertEndpoint>("invert a byte that is no bool", "02", DESER),
      Case::of<it::SineF64Endpoint>("f64: cosine of 0", "00 00 00 00 00 00 00 00",
                                    "00 00 00 00 00 00 f0 3f"),
      Case::of<it::SineF32Endpoint>("f32: sine of 0", "00 00 00 00", "00 00 00 00"),
      Case::error<it::SineF32Endpoint>("f32 of three bytes", "00 00 00", DESER),
      Case::of<it::SineNtEndpoint>("newtype: sine of 0", "00 00 00 00 00 00 00 00",
                                   "00 00 00 00 00 00 00 00"),
      Case::of<it::OptStrNumEndpoint>("absent text", "00", "00"),
      Case::of<it::OptStrNumEndpoint>("2.5", "01 03 32 2e 35", "01 00 00 00 00 00 00 04 40"),
      Case::of<it::OptStrNumEndpoint>("a leading blank", "01 04 20 32 2e 35", "00"),
      Case::of<it::OptStrNumEndpoint>("1e3", "01 03 31 65 33", "01 00 00 00 00 00 40 8f 40"),
      Case::of<it::OptStrNumEndpoint>("Infinity", "01 08 49 6e 66 69 6e 69 74 79",
                                      "01 00 00 00 00 00 00 f0 7f"),
      Case::of<it::OptStrNumEndpoint>("empty text", "01 00", "00"),
      Case::of<it::OptStrNumEndpoint>("hexadecimal", "01 04 30 78 31 30", "00"),
      Case::of<it::OptStrNumEndpoint>("a digit separator", "01 05 31 5f 30 30 30", "00"),
      Case::of<it::OptStrNumEndpoint>(".5", "01 02 2e 35", "01 00 00 00 00 00 00 e0 3f"),
      Case::of<it::OptStrNumEndpoint>("5.", "01 02 35 2e", "01 00 00 00 00 00 00 14 40"),
      Case::error<it::OptStrNumEndpoint>("an option tag of 2", "02", DESER),
      Case::error<it::OptStrNumEndpoint>("text that is not UTF-8", "01 01 ff", DESER),
      Case::of<it::SeqStrNumEndpoint>("unparsable texts are left out", "03 01 31 01 78 03 32 2e 35",
                                      "02 00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 04 40"),
      Case::of<it::LowercaseEndpoint>("final sigma", "06 ce a3 ce 91 ce a3",
                                      "06 cf 83 ce b1 cf 82"),
      Case::of<it::EchoUnitEndpoint>("unit, whatever the body", "01 02 03", ""),
      Case::of<it::EchoUnitStructEndpoint>("unit struct", "", ""),
      Case::of<it::EchoOneTupEndpoint>("one-tuple", "00 00 00 00 00 00 f0 3f",
                                       "00 00 00 00 00 00 f0 3f"),
      Case::of<it::EchoTwoTupEndpoint>("two-tuple", "01 02 68 69", "01 02 68 69"),
      Case::of<it::EchoThreeTupStructEndpoint>("three-field tuple struct", "ff 80 01 03",
                                               "ff 80 01 03"),
      Case::of<it::EchoEnumEndpoint>("tuple variant", "02 00 00 03 61 62 63",
                                     "02 ff 01 03 41 42 43"),
      Case::of<it::EchoEnumEndpoint>("sharp s upper-cases to two letters", "02 07 01 02 c3 9f",
                                     "02 f8 00 02 53 53"),
      Case::of<it::EchoEnumEndpoint>("struct variant", "03 01 01", "03 fe 00"),
      Case::of<it::EchoEnumEndpoint>("unit variant", "00", "00"),
      Case::of<it::EchoEnumEndpoint>("newtype variant: sine", "01 00 00 00 00", "01 00 00 00 00"),
      Case::error<it::EchoEnumEndpoint>("variant index 4", "04", DESER),
      Case::of<tarnwick_fw_icd::GetUniqueIdEndpoint>("serial, whatever the body", "aa",
                                                     "ef fd b6 f5 0d"),
      Case::of<standard_icd::PingEndpoint>("ping", "2a", "2a"),
      Case{"1-byte key", VarKey(it::InvertEndpoint::REQ_KEY).shrunk_to(VarKeyKind::Key1), "00",
           standard_icd::ERROR_KEY, KEY_TOO_SMALL},
      Case{"unknown key", VarKey(velloc_rpc::Key2{{0x00, 0x00}}), "", standard_icd::ERROR_KEY,
           UNKNOWN},
      // "velloc-rpc/schemas/get" folds to f1 ef, "simulator/convert/i8u8" to f1 2d.
      Case{"a 2-byte key sharing its first byte with the schema request",
           k2(it::I8ToU8Endpoint::REQ_KEY), "05", it::I8ToU8Endpoint::RESP_KEY, "05"},
      Case{"onetup by its 4-byte key",
           VarKey(it::EchoOneTupEndpoint::REQ_KEY).shrunk_to(VarKeyKind::Key4),
           "00 00 00 00 00 00 00 40", it::EchoOneTupEndpoint::RESP_KEY, "00 00 00 00 00 00 00 40"},
  };
}

TEST(InterfaceTester, AnswersByteForByte) {
  // Built outside the coroutine, as g++ 12 has trouble with braced aggregates inside one. The
  // lambda only refers to it, which holds because block_on returns after the last case.
  const std::vector<Case> cases = answer_cases();
  rt::block_on([&]() -> rt::awaitable<void> {
    RawHost host(sim2::impls::spawn_device(0xdeadbeef));
    std::uint16_t seq = 0;
    for (const Case& c : cases) {
      // A new number for each request ties the reply to its case: a late or doubled earlier reply
      // would fail the number check.
      co_await host.send(c.key, SeqNum::seq2(++seq), unhex(c.body));
      std::optional<RawFrame> reply = co_await host.next();
      // The ASSERT macros expand to a plain return, which a coroutine may not contain, so a
      // missing reply is recorded and the coroutine left by hand.
      if (!reply) {
        ADD_FAILURE() << c.name << ": no reply";
        co_return;
      }
      // The reply's key is two bytes wide whether the request's key had one, two, four or the full
      // number of bytes.
      EXPECT_EQ(reply->header.key.kind(), VarKeyKind::Key2) << c.name;
      EXPECT_EQ(reply->header.key, k2(c.resp_key)) << c.name;
      EXPECT_EQ(reply->header.seq_no.kind(), velloc_rpc::header::SeqNumKind::Seq2) << c.name;
      EXPECT_EQ(reply->header.seq_no.value(), seq) << c.name;
      EXPECT_EQ(hex(reply->body), c.want) << c.name;
    }
  }());
}

// Covers answers that are decoded before they are checked: the bits of a NaN and the order of an
// unordered map's entries are not fixed, and a record of many fields is easier to check by value.
TEST(InterfaceTester, AnswersThatDecodeToCheck) {
  rt::block_on([]() -> rt::awaitable<void> {
    RawHost host(sim2::impls::spawn_device(1));
    // Sequence number 1 serves for every request because each reply is awaited before the next one
    // goes out. A missing reply gives an empty frame, from which none of the three answers
    // decodes, so it still fails the test.
    auto ask = [&host](Key key, Frame body) -> rt::awaitable<Frame> {
      co_await host.send(VarKey(key), SeqNum::seq1(1), std::move(body));
      std::optional<RawFrame> reply = co_await host.next();
      co_return reply ? reply->body : Frame{};
    };
    // "-nan" is a NaN; its bits are the library's.
    const std::optional<std::string> minus_nan("-nan");
    const Frame nan_body = co_await ask(it::OptStrNumEndpoint::REQ_KEY, encoded(minus_nan));
    auto nan = velloc::de::from_bytes<std::optional<double>>(nan_body);
    // Opens three layers in turn: the reply decoded, it holds a number, and that number is a NaN,
    // which equals nothing, not even itself.
    EXPECT_TRUE(nan && *nan && std::isnan(**nan));

    const std::unordered_map<std::string, double> numbers{
        {"a", 1.0}, {"b", -0.0}, {"c", std::numeric_limits<double>::quiet_NaN()}};
    const Frame map_body = co_await ask(it::MapStrNumEndpoint::REQ_KEY, encoded(numbers));
    using Texts = std::unordered_map<std::string, std::string>;
    const Texts texts{{"a", "1"}, {"b", "-0"}, {"c", "NaN"}};
    EXPECT_EQ(velloc::de::from_bytes<Texts>(map_body), texts);

    it::Beta beta;
    beta.in_left.a = 250;
    beta.in_right.a = 10;
    beta.in_right.e = 1;
    const Frame math_body = co_await ask(it::StructMathEndpoint::REQ_KEY, encoded(beta));
    const auto delta = velloc::de::from_bytes<it::Delta>(math_body);
    if (!delta) {
      ADD_FAILURE() << "Delta does not decode";
      co_return;
    }
    // 250 + 10 = 260, which wraps to 260 - 256 = 4 and saturates at 255. One field out of range
    // sets the flag for the whole record.
    EXPECT_EQ(delta->add_wrapping.a, 4);
    EXPECT_EQ(delta->add_saturating.a, 255);
    EXPECT_TRUE(delta->any_add_outrange);
    // 250 - 10 = 240 fits, so both results agree here. The subtraction flag comes from e, where 0
    // - 1 wraps to 2^128 - 1 and saturates at 0.
    EXPECT_EQ(delta->sub_wrapping.a, 240);
    EXPECT_EQ(delta->sub_saturating.a, 240);
    EXPECT_TRUE(delta->sub_wrapping.e == ~velloc::u128{0});
    EXPECT_TRUE(delta->sub_saturating.e == 0);
    EXPECT_TRUE(delta->any_sub_outrange);
  }());
}

TEST(InterfaceTester, SchemaReportAndReset) {
  rt::block_on([]() -> rt::awaitable<void> {
    RawHost host(sim2::impls::spawn_device(2));
    // The 4-byte sequence number keeps two numberings apart: the items count up from 0 in two
    // bytes, while the closing totals repeat the number of the request.
    co_await host.send(VarKey(standard_icd::GetAllSchemasEndpoint::REQ_KEY),
                       SeqNum::seq4(0x01020304), {});
    // Types, then endpoints, then host-bound topics: 59 items numbered 0 to 58.
    std::vector<std::size_t> kinds;
    for (std::uint16_t i = 0; i < 59; ++i) {
      std::optional<RawFrame> f = co_await host.next();
      EXPECT_EQ(f->header.key, k2(standard_icd::GetAllSchemaDataTopic::TOPIC_KEY));
      EXPECT_EQ(f->header.seq_no, SeqNum::seq2(i));
      kinds.push_back(velloc::de::from_bytes<standard_icd::OwnedSchemaData>(f->body)->index());
    }
    EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end()));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 0u), 24);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 1u), 33);
    std::optional<RawFrame> totals = co_await host.next();
    EXPECT_EQ(totals->header.key, k2(standard_icd::GetAllSchemasEndpoint::RESP_KEY));
    EXPECT_EQ(totals->header.seq_no, SeqNum::seq4(0x01020304));
    // The totals must agree with the items just counted: 0x18 is 24 types, 0x21 is 33 endpoints,
    // and 02 is the two topics that complete the 59.
    EXPECT_EQ(hex(totals->body), "18 21 00 02 00");

    // The reset closes the link: at most its reply (or the SerFailed that follows a lost reply),
    // then the end. Nothing else is ever sent: the tester has no topic to publish on.
    co_await host.send(VarKey(tarnwick_sim_icd::BootloaderResetEndpoint::REQ_KEY), SeqNum::seq1(9),
                       {});
    std::vector<RawFrame> rest = co_await host.drain();
    EXPECT_LE(rest.size(), 1u);
    // A frame that did get through must belong to the reset; a stray schema item would carry
    // another number and fail here.
    for (const RawFrame& f : rest) EXPECT_EQ(f.header.seq_no, SeqNum::seq1(9));
  }());
}

TEST(InterfaceTesterText, ParseNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // A number needs at least one digit, may have one sign and one point, and its exponent needs a
  // digit of its own. The whole text must match, so a blank at either end gives nothing. Size is
  // no error: 1e400 becomes infinity, even an exponent too long for a signed 64-bit integer counts
  // as huge, and 0 stays 0 under a large exponent. 2.4703282292062328e-324 lies just above half
  // the smallest double and so rounds up to it.
  const std::vector<Case> cases{
      {"2.5", 2.5},
      {"+1.5", 1.5},
      {"-0.25", -0.25},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"1.5e-3", 0.0015},
      {".5", 0.5},
      {"5.", 5},
      {"007", 7},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e99999999999999999999", inf},
      {"0.0000001e-400", 0.0},
      {"0e99999999999999", 0.0},
      {"2.4703282292062328e-324", 4.9406564584124654e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1,5", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
      {"1.2.3", std::nullopt},
      {"١", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = sim2::parse_number(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      // Compares bits and not values, so that 0 and -0 differ and an error in the last place
      // shows.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*c.want))
          << c.text;
    }
  }
  // Underflow and -0 keep their sign; nan in any case is a NaN.
  EXPECT_TRUE(std::signbit(*sim2::parse_number("-1e-400")));
  EXPECT_TRUE(std::signbit(*sim2::parse_number("-0")));
  // NaN is kept out of the table because the table compares bits, and those of a NaN are not
  // fixed.
  EXPECT_TRUE(std::isnan(*sim2::parse_number("NaN")));
  EXPECT_TRUE(std::isnan(*sim2::parse_number("-nAn")));
}

TEST(InterfaceTesterText, FormatNumber) {
  // The text has the fewest digits that read back as the same double, with no exponent and no
  // trailing .0. The largest double takes 17 digits and 292 zeros; the smallest, about 4.94e-324,
  // needs only a 5 in the 324th decimal place. Zero and infinity keep their sign, NaN loses it.
  const std::vector<std::pair<double, std::string>> cases{
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100, "100"},
      {123.456, "123.456"},
      {1e21, "1" + std::string(21, '0')},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(sim2::format_number(value), want);

  // Every finite double reads back from its text, bit for bit.
  std::mt19937_64 rng(14);
  for (int i = 0; i < 20000; ++i) {
    // Random bits reach all exponents, from subnormal to huge, where a uniform range would give
    // almost only large values.
    const double v = std::bit_cast<double>(rng());
    // One pattern in 2048 has the exponent shared by infinity and NaN, so about ten of the 20000
    // are skipped.
    if (!std::isfinite(v)) continue;
    const std::string text = sim2::format_number(v);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    const std::optional<double> back = sim2::parse_number(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(v)) << text;
  }
}

TEST(InterfaceTesterText, CaseMapping) {
  // A capital sigma ends a word as a final sigma and is a small sigma inside one.
  EXPECT_EQ(sim2::handle_stringtolower("ΟΔΟΣ ΣΑΣ"), "οδος σας");
  EXPECT_EQ(sim2::handle_stringtolower("ÀB\u0130"), "àbi\u0307");
  EXPECT_EQ(sim2::handle_stringtolower(""), "");
  const it::ExampleEnum upper =
      sim2::handle_enumecho(it::ExampleEnum(it::TupleVariant{7, true, "straße ǆ"}));
  // The number is inverted bit by bit, 255 - 7 = 248, and the flag is flipped. The text changes
  // length where ß becomes SS, so letters cannot be replaced one for one.
  EXPECT_EQ(upper, it::ExampleEnum(it::TupleVariant{248, false, "STRASSE Ǆ"}));
}

}  // namespace
