/*
 * Pins down the ordering, byte formats, limits and debug texts that keys, ranges, varints and
 * errors must keep. Expected bytes are written out literally, so a change made to the encoder and
 * decoder alike still fails here. Decoding tests read back what the encoder has just produced,
 * then use shortened, padded or handmade input to reach the failing cases. Bad input comes back as
 * a result that tests false, whereas a key of a forbidden length ends the process.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "sedgeline/key_range.h"
#include "sedgeline/testing.h"
#include "sedgeline/value.h"
#include "testkit/bytes.h"

namespace sedgeline {
namespace {

using testing::s;
using testing::value;
using testkit::hex;

TEST(InternalKey, OrdersByUserKeyThenSeqnoDescending) {
  // Both versions of "a" precede "b", and seqno 7 comes ahead of 5, so a forward scan meets the
  // newest version of a key first.
  std::vector<InternalValue> v = {value("a", "", 5), value("b", "", 1), value("a", "", 7)};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v[0].key.debug_string(), "Slice([97]):7:V");
  EXPECT_EQ(v[1].key.debug_string(), "Slice([97]):5:V");
  EXPECT_EQ(v[2].key.debug_string(), "Slice([98]):1:V");

  // A prefix sorts before its extension whatever the seqnos; comparing seqnos first would put 9
  // ahead of 1.
  EXPECT_LT(value("a", "", 1), value("ab", "", 9));
  EXPECT_LT(value("ab", "", 1), value("b", "", 9));
  EXPECT_EQ(InternalValue::new_tombstone("a", 3), value("a", "x", 3));  // type is not ordered
}

TEST(InternalValue, DebugText) {
  EXPECT_EQ(value("a", "b", 5).debug_string(), R"x(Slice([97]):5:V => "Slice([98])")x");
  EXPECT_EQ(value("a", std::string(64, 'x'), 1).debug_string(),
            R"x(Slice([97]):1:V => "[ ... 64 bytes ]")x");
  EXPECT_EQ(InternalValue::new_weak_tombstone("a", 2).debug_string(),
            R"x(Slice([97]):2:W => "Slice([])")x");
}

TEST(InternalValue, KeyAndValueLimits) {
  EXPECT_EQ(value(std::string(65535, 'k'), "", 1).key.user_key.size(), 65535u);
  // Breaking either limit exits with code 101, so the check runs in a child process and the test
  // itself survives.
  EXPECT_EXIT(value(std::string(65536, 'k'), "", 1), ::testing::ExitedWithCode(101),
              "keys can be 65535 bytes in length");
  EXPECT_EXIT(value("", "v", 1), ::testing::ExitedWithCode(101), "key may not be empty");
}

TEST(KeyRange, EncodesLengthPrefixedKeys) {
  // Two-byte lengths, high byte first, precede min and then max.
  EXPECT_EQ(hex(coding::encode_into_vec(KeyRange{s("a"), s("c")})), "00 01 61 00 01 63");
  EXPECT_EQ(hex(coding::encode_into_vec(KeyRange{})), "00 00 00 00");

  std::string bytes = coding::encode_into_vec(KeyRange{s("abc"), s("z")});
  coding::ByteReader r(bytes);
  auto decoded = KeyRange::decode_from(r);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (KeyRange{s("abc"), s("z")}));

  // The whole encoding takes 2 + 3 + 2 + 1 = 8 bytes; the first four hold the length 3 but just
  // "ab" of the key, so decoding runs out inside min.
  coding::ByteReader cut(std::string_view(bytes).substr(0, 4));
  auto err = KeyRange::decode_from(cut);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().io.is_eof());
}

TEST(KeyRange, DisjointnessAndAggregate) {
  KeyRange ac{s("a"), s("c")}, ce{s("c"), s("e")}, ab{s("a"), s("b")}, cd{s("c"), s("d")};
  EXPECT_FALSE(KeyRange::is_disjoint(std::vector{ac, ce}));  // touching ranges overlap
  EXPECT_TRUE(KeyRange::is_disjoint(std::vector{ab, cd}));
  EXPECT_TRUE(KeyRange::is_disjoint(std::vector{ac}));
  EXPECT_TRUE(KeyRange::is_disjoint(std::vector<KeyRange>{}));

  KeyRange bd{s("b"), s("d")}, ae{s("a"), s("e")};
  EXPECT_TRUE(KeyRange::is_disjoint(std::vector{cd, ab}));       // in any order
  EXPECT_FALSE(KeyRange::is_disjoint(std::vector{cd, ab, ae}));  // one holding the others
  // ac stands before ae although both start at "a": the pointer check below depends on that order.
  std::vector<const KeyRange*> ranges = {&bd, &ac, &ae};
  KeyRange agg = KeyRange::aggregate(ranges);
  EXPECT_EQ(agg, (KeyRange{s("a"), s("e")}));
  EXPECT_EQ(agg.min.data(), ac.min.data());  // first smallest wins, shared
  EXPECT_EQ(KeyRange::aggregate({}), KeyRange{});
}

TEST(ByteReader, VarintsAndMagic) {
  std::string out;
  coding::ByteWriter w(out);
  w.varint(0);
  w.varint(300);
  w.varint(~std::uint64_t{0});
  // Seven bits a byte, lowest first, high bit set while more follow: 300 = 2 × 128 + 44 gives ac
  // 02. The 64-bit maximum puts 63 bits in nine bytes and the last bit in a tenth.
  EXPECT_EQ(hex(out), "00 ac 02 ff ff ff ff ff ff ff ff ff 01");
  coding::ByteReader r(out);
  EXPECT_EQ(*r.varint(), 0u);
  EXPECT_EQ(*r.varint(), 300u);
  EXPECT_EQ(*r.varint(), ~std::uint64_t{0});
  EXPECT_EQ(r.varint().error().io.message, "could not read byte");

  // The tenth byte has room for bit 63 alone; its 2 would land on bit 64.
  std::string overlong = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02";
  coding::ByteReader r2(overlong);
  EXPECT_FALSE(r2.varint());
  std::string wide = "\x80\x80\x04";  // 65536 does not fit 16 bits
  coding::ByteReader r3(wide);
  EXPECT_FALSE(r3.varint(16));

  // Short encodings with bytes to spare take a quicker path; it must agree at every width,
  // including the bound checks.
  std::string many;
  coding::ByteWriter wm(many);
  // Up to 2^28 the values sit on both sides of each change in encoded length, such as 127 in one
  // byte and 128 in two.
  std::vector<std::uint64_t> values = {0,
                                       127,
                                       128,
                                       16383,
                                       16384,
                                       (1u << 21) - 1,
                                       1u << 21,
                                       (1u << 28) - 1,
                                       1u << 28,
                                       1ull << 35,
                                       ~std::uint64_t{0}};
  for (std::uint64_t v : values) wm.varint(v);
  many += std::string(4, '\0');
  coding::ByteReader rm(many);
  for (std::uint64_t v : values) EXPECT_EQ(*rm.varint(), v);
  // The padding must be left untouched: a reader that consumed too much would show fewer than 4
  // bytes here.
  EXPECT_EQ(rm.remaining(), 4u);
  std::string padded_wide = wide + std::string(4, '\0');
  EXPECT_FALSE(coding::ByteReader(padded_wide).varint(16));
  // 127 + 127 × 128 + 3 × 16384 = 65535, the largest value 16 bits hold.
  std::string fits = std::string("\xff\xff\x03") + std::string(4, '\0');
  EXPECT_EQ(*coding::ByteReader(fits).varint(16), 65535u);

  // A record of the older format fails as a wrong header, not as a version.
  std::string old = "LSM\x01";
  coding::ByteReader r4(old);
  EXPECT_FALSE(*r4.magic());
}

TEST(Error, DebugText) {
  EXPECT_EQ(error::Error(coding::DecodeError::invalid_tag("ValueType", 7)).to_string(),
            "Decode(InvalidTag(\"ValueType\", 7))");
  // The two checksums differ so that swapping them would show in the text.
  EXPECT_EQ(error::Error::invalid_checksum(Checksum{1}, Checksum{2}).to_string(),
            "InvalidChecksum((Checksum(1), Checksum(2)))");
  EXPECT_EQ(error::Error::invalid_version(Version::V1).to_string(), "InvalidVersion(V1)");
}

}  // namespace
}  // namespace sedgeline
