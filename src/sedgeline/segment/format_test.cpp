/*
 * Checks the stored form of blocks, segment metadata and the trailer against literal bytes, then
 * reads the same bytes back. Parsing a block takes header and payload joined in one string, while
 * the entry-by-entry readers take them apart. The fully decoded block is the reference for the
 * point search and the forward walk. Damage is done by changing single bytes or cutting the input;
 * where the entry decoder is to meet a bad byte, the checksum is computed again first, since it is
 * checked before the entries.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>

#include "sedgeline/segment/block.h"
#include "sedgeline/segment/meta.h"
#include "sedgeline/segment/trailer.h"
#include "sedgeline/segment/value_block_consumer.h"
#include "sedgeline/testing.h"
#include "testkit/bytes.h"

namespace sedgeline::segment {
namespace {

using block_index::block_handle::KeyedBlockHandle;
using testing::s;
using testing::value;
using testkit::hex;

std::string header_bytes(const block::Header& h) { return coding::encode_into_vec(h); }

TEST(BlockFormat, DataBlockOfOneEntry) {
  std::vector<InternalValue> items = {value("a", "b", 5)};
  auto [header, payload] =
      block::to_bytes_compressed<InternalValue>(items, 0, CompressionType::None);
  // Four big-endian bytes of entry count, then seqno, value type (0 for a value), key length and
  // key, value length and value: 4 + 6 = 10 bytes. The uncompressed length is another measure, key
  // and value bytes plus 9 for each entry: 1 + 1 + 9 = 11.
  EXPECT_EQ(hex(payload), "00 00 00 01 05 00 01 61 01 62");
  EXPECT_EQ(header.data_length, 10u);
  EXPECT_EQ(header.uncompressed_length, 11u);
  std::string bytes = header_bytes(header);
  EXPECT_EQ(bytes.size(), 30u);
  // The header is four bytes of magic, two of compression, eight of checksum, eight of previous
  // block offset, then data length and uncompressed length in four each. The checksum, bytes 6 to
  // 13, is not compared with a literal.
  EXPECT_EQ(hex(bytes.substr(0, 6)), "4c 53 4d 02 00 00");
  EXPECT_EQ(hex(bytes.substr(14)), "00 00 00 00 00 00 00 00 00 00 00 0a 00 00 00 0b");

  auto decoded = block::parse_data_block(bytes + payload);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ASSERT_EQ((*decoded)->size(), 1u);
  EXPECT_EQ((*decoded)->item(0).debug_string(), value("a", "b", 5).debug_string());
  EXPECT_EQ((*decoded)->header, header);
}

TEST(BlockFormat, TombstoneItemsEndAfterTheKey) {
  std::vector<InternalValue> items = {InternalValue::new_tombstone("ab", 300),
                                      InternalValue::new_weak_tombstone("c", 1)};
  auto [header, payload] =
      block::to_bytes_compressed<InternalValue>(items, 7, CompressionType::None);
  // Seqno 300 is 44 + 2 * 128, stored low seven bits first: 44 with the continuation bit is ac,
  // then 02. Types 1 and 2 are the tombstone and the weak tombstone; no value length follows their
  // key.
  EXPECT_EQ(hex(payload), "00 00 00 02 ac 02 01 02 61 62 01 02 01 63");
  EXPECT_EQ(header.uncompressed_length, 11u + 10u);
  EXPECT_EQ(header.previous_block_offset, 7u);
  auto decoded = block::parse_data_block(header_bytes(header) + payload);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ASSERT_EQ((*decoded)->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*decoded)->item(i).debug_string(), items[i].debug_string());
    EXPECT_EQ((*decoded)->item(i).value.size(), 0u);
  }
}

// Every field width an entry can have decodes back to the entry, from the table and entry by
// entry: one-byte to ten-byte seqnos, long keys and values, tombstones, and short entries at the
// end of the payload.
TEST(BlockFormat, EntriesOfEveryFieldWidthRoundTrip) {
  std::string b(127, 'b'), c(128, 'c'), d(300, 'd');
  // Seqnos sit at the edges of the seven-bit groups: 127 fits one byte, 128 needs two, 2097151 is
  // the largest for three, and 2^63 needs ten. Keys ascend and, within a key, higher seqnos come
  // first.
  std::vector<InternalValue> items = {value("a", "", std::uint64_t{1} << 63),
                                      value("a", std::string(127, 'v'), std::uint64_t{1} << 28),
                                      value("a", std::string(128, 'v'), (1u << 28) - 1),
                                      InternalValue::new_tombstone("a", 128),
                                      InternalValue::new_weak_tombstone("a", 127),
                                      value(b, std::string(20000, 'w'), 2097151),
                                      InternalValue::new_tombstone(c, 1),
                                      value(c, "x", 0),
                                      value(d, "y", 5),
                                      value("e", "z", std::uint64_t{1} << 40),
                                      value("f", "", 1)};
  auto [header, payload] =
      block::to_bytes_compressed<InternalValue>(items, 0, CompressionType::None);
  auto decoded = block::parse_data_block(header_bytes(header) + payload);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  auto cursor = block::ForwardCursor::open(header, brindle::Slice::from(payload));
  ASSERT_TRUE(cursor);
  ASSERT_EQ((*decoded)->size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A fresh cursor stands before the first entry, so it must advance before item() is read.
    ASSERT_TRUE(cursor->advance());
    for (const InternalValue& got : {(*decoded)->item(i), cursor->item()}) {
      EXPECT_EQ(got.debug_string(), items[i].debug_string()) << i;
      EXPECT_EQ(got.value.view(), items[i].value.view()) << i;
    }
  }
  EXPECT_TRUE(cursor->done());
}

TEST(BlockFormat, IndexItems) {
  std::vector<KeyedBlockHandle> items = {{0, s("a")}, {300, s("bc")}};
  auto [header, payload] =
      block::to_bytes_compressed<KeyedBlockHandle>(items, 0, CompressionType::None);
  // An index entry is the offset as a varint, then key length and key, with no seqno or value
  // type. It counts its key plus 8 towards the uncompressed length.
  EXPECT_EQ(hex(payload), "00 00 00 02 00 01 61 ac 02 02 62 63");
  EXPECT_EQ(header.uncompressed_length, 9u + 10u);
  auto decoded = block::parse_index_block(header_bytes(header) + payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)->items, items);
}

TEST(BlockFormat, CompressionField) {
  auto decode = [](std::string b) {
    coding::ByteReader r(b);
    return meta::compression::decode_compression(r);
  };
  // The lengths are passed because the literals hold zero bytes, where a plain C string would end.
  // A nonzero second byte is refused even after a known tag.
  EXPECT_EQ(*decode(std::string("\0\0", 2)), CompressionType::None);
  EXPECT_EQ(*decode(std::string("\1\0", 2)), CompressionType::Lz4);
  auto bad = decode(std::string("\2\0", 2));
  EXPECT_EQ(error::Error(bad.error()).to_string(), "Decode(InvalidTag(\"CompressionType\", 2))");
  EXPECT_FALSE(decode(std::string("\0\1", 2)));
}

TEST(BlockFormat, Lz4PayloadCarriesLittleEndianSizeAndIsChecksummed) {
  std::vector<InternalValue> items;
  for (int i = 0; i < 50; ++i)
    items.push_back(value("key" + std::to_string(100 + i), "vvvvvvvv", 1));
  auto [plain, plain_payload] =
      block::to_bytes_compressed<InternalValue>(items, 0, CompressionType::None);
  auto [header, payload] =
      block::to_bytes_compressed<InternalValue>(items, 0, CompressionType::Lz4);
  EXPECT_EQ(header.compression, CompressionType::Lz4);
  EXPECT_LT(payload.size(), plain_payload.size());
  // The prefix holds the plain payload's size, low byte first, unlike the big-endian entry count.
  // Fifty entries of 18 bytes and the 4-byte count make 904, stored as 88 03 00 00.
  auto n = plain_payload.size();
  EXPECT_EQ(hex(payload.substr(0, 4)),
            hex(std::string{char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16), char(n >> 24)}));
  // Counted from the items, so compression leaves it alone: 50 * (6 + 8 + 9) = 1150.
  EXPECT_EQ(header.uncompressed_length, plain.uncompressed_length);
  auto decoded = block::parse_data_block(header_bytes(header) + payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)->size(), 50u);

  std::string damaged = header_bytes(header) + payload;
  damaged[2] ^= 0x10;  // inside the size prefix
  EXPECT_EQ(block::parse_data_block(damaged).error().kind(), error::Error::Kind::Decode);
  damaged = header_bytes(header) + payload;
  // Offset 31 is the second payload byte, after the 30 of the header, and part of the size prefix.
  // The checksum covers the prefix too, so a wrong size shows as a mismatch.
  damaged[31] ^= 0x10;
  EXPECT_EQ(block::parse_data_block(damaged).error().kind(), error::Error::Kind::InvalidChecksum);
}

TEST(BlockFormat, DamagedBlocksAreRefused) {
  std::vector<InternalValue> items = {value("a", "b", 5)};
  auto [header, payload] =
      block::to_bytes_compressed<InternalValue>(items, 0, CompressionType::None);
  std::string good = header_bytes(header) + payload;
  auto with = [&](std::size_t at, char c) {
    std::string b = good;
    b[at] = c;
    return b;
  };
  // Byte 3 is the last of the magic. The cut at 35 leaves 5 of the 10 payload bytes the header
  // promises. Byte 35 is the value type, but the checksum fails before the type is looked at.
  EXPECT_EQ(block::parse_data_block(with(3, 1)).error().to_string(),
            "Decode(InvalidHeader(\"Block\"))");
  EXPECT_EQ(block::parse_data_block(good.substr(0, 35)).error().kind(), error::Error::Kind::Decode);
  EXPECT_EQ(block::parse_data_block(with(35, 9)).error().kind(),
            error::Error::Kind::InvalidChecksum);
}

// A point read that decodes a block only up to the entry it needs must land where a search of the
// whole decoded block lands, across versions, tombstones and both ends of the block.
TEST(BlockFormat, PointSearchAgreesWithTheDecodedBlock) {
  std::vector<InternalValue> items = {value("b", "b9", 9), value("b", "b4", 4),
                                      InternalValue::new_tombstone("c", 7), value("c", "c2", 2),
                                      value("e", "e1", 1)};
  for (CompressionType compression : {CompressionType::None, CompressionType::Lz4}) {
    auto [header, payload] = block::to_bytes_compressed<InternalValue>(items, 0, compression);
    auto decoded = block::parse_data_block(header_bytes(header) + payload);
    ASSERT_TRUE(decoded);
    // The entry found may belong to another key: b@8 lands on b@4, b@3 on the tombstone c@7, d@100
    // on e@1. Probes e@0 and f@9 lie past the last entry and find nothing.
    for (auto [key, seqno] : std::vector<std::pair<std::string, SeqNo>>{{"a", 5},
                                                                        {"b", 10},
                                                                        {"b", 9},
                                                                        {"b", 8},
                                                                        {"b", 3},
                                                                        {"c", 7},
                                                                        {"c", 6},
                                                                        {"d", 100},
                                                                        {"e", 1},
                                                                        {"e", 0},
                                                                        {"f", 9}}) {
      auto found = block::find_in_data_block(header, brindle::Slice::from(payload), key, seqno);
      ASSERT_TRUE(found) << found.error().to_string();
      std::size_t i = (*decoded)->lower_bound(key, seqno);
      SCOPED_TRACE(key + "@" + std::to_string(seqno));
      ASSERT_EQ(found->has_value(), i != (*decoded)->size());
      if (*found) {
        EXPECT_EQ((*found)->debug_string(), (*decoded)->item(i).debug_string());
      }
    }
  }

  auto [header, payload] =
      block::to_bytes_compressed<InternalValue>(items, 0, CompressionType::None);
  // Searching for e makes the reader pass the damaged first entry, whose type follows the 4-byte
  // count and the one-byte seqno.
  std::string damaged = payload;
  damaged[5] = 9;  // the first entry's value type
  EXPECT_EQ(block::find_in_data_block(header, brindle::Slice::from(damaged), "e", 1).error().kind(),
            error::Error::Kind::InvalidChecksum);
  // Once the checksum matches the damaged bytes, the same search gets as far as the type and fails
  // there. It is taken over the stored payload alone, without the header.
  header.checksum = XXH3_64bits(damaged.data(), damaged.size());
  EXPECT_EQ(
      block::find_in_data_block(header, brindle::Slice::from(damaged), "e", 1).error().to_string(),
      "Decode(InvalidTag(\"ValueType\", 9))");
}

// A block walked entry by entry from the front yields what its decoded table yields between the
// same bounds, in any order of ends; a damaged entry is an error that moves nothing.
TEST(BlockFormat, ForwardWalkAgreesWithTheTable) {
  using value_block_consumer::ValueBlockConsumer;
  std::vector<InternalValue> items = {
      value("b", "b9", 9), value("b", "b4", 4), InternalValue::new_tombstone("c", 7),
      value("c", "c2", 2), value("e", "e1", 1), value("g", "g1", 1)};
  auto [header, payload] =
      block::to_bytes_compressed<InternalValue>(items, 0, CompressionType::None);
  auto decoded = block::parse_data_block(header_bytes(header) + payload);
  ASSERT_TRUE(decoded);
  // The outer optional says whether an entry is left, the inner result whether it decoded. Sorting
  // makes the comparison one of which entries came out, not of their order.
  auto take = [](ValueBlockConsumer& c, std::string_view ends) {
    std::vector<std::string> out;
    for (char end : ends) {
      auto item = end == 'f' ? c.next() : c.next_back();
      if (!item) break;
      EXPECT_TRUE(*item) << item->error().to_string();
      out.push_back((*item)->debug_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  using Opt = std::optional<std::string_view>;
  // Bounds may be keys of the block or lie between them: a..f takes in b to e. Three ranges hold
  // nothing: d..d, from h on, and up to a.
  for (auto [start, end] : std::vector<std::pair<Opt, Opt>>{{std::nullopt, std::nullopt},
                                                            {"c", std::nullopt},
                                                            {"a", "f"},
                                                            {"c", "c"},
                                                            {"d", "d"},
                                                            {"h", std::nullopt},
                                                            {std::nullopt, "a"}}) {
    // Eight takes exceed the six entries, so each pattern drains its range. The mixed ones make
    // the ends meet inside it: over the whole block, fffffbbb leaves one entry for the back.
    for (std::string_view ends : {"ffffffff", "bbbbbbbb", "fbfbfbfb", "ffbbbbbb", "fffffbbb"}) {
      SCOPED_TRACE(std::string(start.value_or("-")) + ".." + std::string(end.value_or("-")) + " " +
                   std::string(ends));
      auto cursor = block::ForwardCursor::open(header, brindle::Slice::from(payload));
      ASSERT_TRUE(cursor);
      auto forwards = ValueBlockConsumer::forwards(std::move(*cursor), start, end);
      ASSERT_TRUE(forwards);
      auto table = ValueBlockConsumer::with_bounds(*decoded, start, end);
      EXPECT_EQ(take(*forwards, ends), take(table, ends));
    }
  }

  std::string damaged = payload;
  // Back from the value lie its length, the key, the key length and the type, hence 4. The key e
  // is followed by the length 2, so the search for e1 cannot stop at it.
  damaged[damaged.find("e1") - 4] = 9;  // the value type of the entry of "e"
  header.checksum = XXH3_64bits(damaged.data(), damaged.size());
  auto cursor = block::ForwardCursor::open(header, brindle::Slice::from(damaged));
  ASSERT_TRUE(cursor);
  auto c = ValueBlockConsumer::forwards(std::move(*cursor), "c", std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(take(*c, "ff").size(), 2u);
  // Asked twice, since a walk that had moved past the failed entry would yield g the second time.
  for (int i = 0; i < 2; ++i) {
    auto item = c->next();
    ASSERT_TRUE(item && !*item);
    EXPECT_EQ(item->error().to_string(), "Decode(InvalidTag(\"ValueType\", 9))");
  }
  // The last entry, g, is intact, but entries vary in width and the payload holds no offsets to
  // them, so the back is reached only through the damaged one.
  auto back = c->next_back();
  ASSERT_TRUE(back && !*back);
}

TEST(MetadataFormat, FixedLayout) {
  meta::Metadata m;
  m.id = 7;
  m.created_at = 1;
  m.item_count = 4;
  m.key_count = 2;
  m.tombstone_count = 1;
  m.file_size = 100;
  m.uncompressed_size = 90;
  m.data_block_size = 4096;
  m.index_block_size = 4096;
  m.data_block_count = 1;
  m.index_block_count = 1;
  m.compression = CompressionType::None;
  m.seqnos = {3, 9};
  m.key_range = {s("a"), s("b")};
  std::string bytes = coding::encode_into_vec(m);
  // After the 111 fixed bytes comes the key range, each key behind a two-byte length: 2 * (2 + 1)
  // = 6.
  ASSERT_EQ(bytes.size(), 111u + 6u);
  EXPECT_EQ(hex(bytes.substr(0, 12)), "4c 53 4d 02 00 00 00 00 00 00 00 07");
  EXPECT_EQ(hex(bytes.substr(12, 16)), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01");
  EXPECT_EQ(hex(bytes.substr(92, 3)), "00 00 00");  // compression None, table type 0
  EXPECT_EQ(hex(bytes.substr(95, 16)), "00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 09");
  EXPECT_EQ(hex(bytes.substr(111)), "00 01 61 00 01 62");

  coding::ByteReader r(bytes);
  auto back = meta::Metadata::decode_from(r);
  ASSERT_TRUE(back);
  // Encoding again also covers bytes 28 to 91, which are not compared with literals above.
  EXPECT_EQ(coding::encode_into_vec(*back), bytes);

  auto decode = [](std::string b) {
    coding::ByteReader rr(b);
    return meta::Metadata::decode_from(rr);
  };
  std::string bad = bytes;
  bad[0] = 'X';
  EXPECT_EQ(error::Error(decode(bad).error()).to_string(),
            "Decode(InvalidHeader(\"SegmentMetadata\"))");
  bad = bytes;
  bad[94] = 1;
  EXPECT_EQ(error::Error(decode(bad).error()).to_string(), "Decode(InvalidTag(\"TableType\", 1))");
  // The cut at 114 falls after the first key (111 + 3) and before the second one's length, so the
  // decoder runs out of input and reports an end of file.
  EXPECT_TRUE(decode(bytes.substr(0, 114)).error().io.is_eof());
}

TEST(TrailerFormat, OffsetsZerosAndMagic) {
  trailer::Offsets o{10, 20, 30, 40, 0, 0, 0};
  std::string bytes = coding::encode_into_vec(o);
  ASSERT_EQ(bytes.size(), 256u);
  EXPECT_EQ(hex(bytes.substr(0, 8)), "00 00 00 00 00 00 00 0a");
  EXPECT_EQ(hex(bytes.substr(24, 8)), "00 00 00 00 00 00 00 28");
  // Each offset takes eight bytes, so the fourth starts at 24. The last three are zero here and
  // merge with the filling that runs up to the magic at 252.
  EXPECT_EQ(bytes.substr(32, 220), std::string(220, '\0'));
  EXPECT_EQ(bytes.substr(252), std::string("LSM\x02"));
  coding::ByteReader r(bytes);
  EXPECT_EQ(*trailer::Offsets::decode_from(r), o);
  // The last byte of the magic: one wrong byte there refuses the trailer, though its offsets are
  // unchanged.
  bytes[255] = 1;
  coding::ByteReader bad(bytes);
  EXPECT_EQ(trailer::Offsets::decode_from(bad).error().name, std::string("SegmentTrailer"));
}

}  // namespace
}  // namespace sedgeline::segment
