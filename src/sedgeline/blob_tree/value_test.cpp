/*
 * Pins the stored bytes of index values and the results of the value log's compressor. Records are
 * compared as hex with fixed strings, so a changed tag, field order or varint form fails here, and
 * damaged input must give the expected error.
 */
#include "sedgeline/blob_tree/value.h"

#include <gtest/gtest.h>

#include "sedgeline/blob_tree/compression.h"
#include "sedgeline/testing.h"
#include "testkit/bytes.h"

namespace sedgeline::blob_tree {
namespace {

using testkit::hex;
using value::MaybeInlineValue;

TEST(MaybeInlineValue, EncodesAsStored) {
  EXPECT_EQ(hex(coding::encode_into_vec(MaybeInlineValue::inline_value(testing::s("abc")))),
            "00 03 61 62 63");
  // The offset comes before segment id 2: 300 = 2 * 128 + 44 gives ac 02, and 5000 = 39 * 128 + 8
  // gives 88 27.
  EXPECT_EQ(hex(coding::encode_into_vec(MaybeInlineValue::indirect({2, 300}, 5000))),
            "01 ac 02 02 88 27");
  EXPECT_EQ(hex(value::encode_inline("abc").view()), "00 03 61 62 63");
}

TEST(MaybeInlineValue, DecodesFromTheStartAndRefusesDamage) {
  struct Case {
    std::string bytes;
    std::string expected;  // hex of the record encoded again, or the error
  };
  // Bytes with a zero need an explicit length, or the string would end there; the literals are
  // split because a, b and c would be read as more hex digits of the escape. Length ff ff ff ff 0f
  // just fits 32 bits and fails for want of bytes, while ff ff ff ff 1f needs 33 bits and is
  // refused as a varint.
  for (const auto& c : std::vector<Case>{
           {std::string("\x00\x03"
                        "abc",
                        5),
            "00 03 61 62 63"},
           {std::string("\x00\x03"
                        "abcdef",
                        8),
            "00 03 61 62 63"},
           {std::string("\x00\x00", 2), "00 00"},
           {"\x01\xac\x02\x02\x88\x27", "01 ac 02 02 88 27"},
           {"", "Io(unexpected end of file: failed to fill whole buffer)"},
           {std::string("\x00\x05"
                        "abc",
                        5),
            "Io(unexpected end of file: failed to fill whole buffer)"},
           {std::string("\x00\xff\xff\xff\xff\x0f", 6),
            "Io(unexpected end of file: failed to fill whole buffer)"},
           {"\x01\xac\x02\x02\x88", "Io(unexpected end of file: could not read byte)"},
           {std::string("\x00", 1), "Io(unexpected end of file: could not read byte)"},
           {"\x01\x01\x01\xff\xff\xff\xff\x1f", "InvalidHeader(\"Varint\")"},
           {"\x02", "InvalidTag(\"MaybeInlineValue\", 2)"},
       }) {
    coding::ByteReader r(c.bytes);
    auto v = MaybeInlineValue::decode_from(r);
    EXPECT_EQ(v ? hex(coding::encode_into_vec(*v)) : v.error().to_string(), c.expected)
        << hex(c.bytes);
  }
}

TEST(MyCompressor, Lz4StoresASizePrefixedBlock) {
  compression::MyCompressor lz4(CompressionType::Lz4);
  std::string value(1000, 'a');
  auto stored = lz4.compress(value);
  ASSERT_TRUE(stored && *stored);
  // 1000 is 0x03e8, stored low byte first.
  EXPECT_EQ(hex((**stored).substr(0, 4)), "e8 03 00 00");
  EXPECT_LT((**stored).size(), 100u);
  auto back = lz4.decompress(brindle::Slice::from(**stored), 1000);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view(), value);

  struct Case {
    const char* name;
    std::string stored;
    std::uint64_t max_size;
  };
  // The fourth prefix claims 0x0fffffff bytes from a one-byte block, under a limit that allows it.
  // In the last, the LZ4 block holds one literal where the prefix says 5.
  for (const auto& c : std::vector<Case>{
           {"longer than the index entry says", **stored, 999},
           {"prefix only", std::string(std::string_view("\x01\x00\x00\x00", 4)), 1000},
           {"shorter than a prefix", "ab", 1000},
           {"prefix beyond what the block can give", std::string("\xff\xff\xff\x0f\x10", 5),
            UINT32_MAX},
           {"block of another length", std::string("\x05\x00\x00\x00\x10\x61", 6), 1000},
       }) {
    auto r = lz4.decompress(brindle::Slice::from(c.stored), c.max_size);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, brindle::error::Error::Kind::Decompress) << c.name;
  }

  compression::MyCompressor none(CompressionType::None);
  EXPECT_FALSE(*none.compress(value));
  // With None the value comes back whole even under a limit of 1 byte.
  EXPECT_EQ(none.decompress(brindle::Slice::from(value), 1)->view(), value);
}

}  // namespace
}  // namespace sedgeline::blob_tree
