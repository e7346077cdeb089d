/*
 * Fixes the filter's stored form and its sizing with written-out numbers, so that a change of
 * hash, rounding, bit order or header layout fails here. Other tests send filters through encoding
 * and decoding to show that no added key is lost, and damage single header fields to show that
 * each is checked.
 */
#include "sedgeline/bloom.h"

#include <gtest/gtest.h>

#include "sedgeline/testing.h"
#include "testkit/bytes.h"

namespace sedgeline::bloom {
namespace {

TEST(BloomFilter, HashOfTheEmptyKey) {
  // The upper half comes first; swapping the two would send the probes to other bits.
  auto [h1, h2] = BloomFilter::get_hash("");
  EXPECT_EQ(h1, 0x99aa06d3014798d8ULL);
  EXPECT_EQ(h2, 0x6001c324468d497fULL);
}

TEST(BloomFilter, Sizes) {
  struct Case {
    std::size_t n;
    float fp;
    std::uint8_t bpk;
    std::uint64_t m, k;
  };
  // Rows with bpk 0 are sized by rate. One key at 0.0001 needs about 19.2 bits, rounded up to 24,
  // and the probes follow from those 24 bits per key: 16, not 13. Rates 0 and 1e-9 are both raised
  // to 1e-6, so their rows agree.
  for (const Case& c : std::vector<Case>{{1, 0.0001f, 0, 24, 16},
                                         {10, 0.0001f, 0, 192, 13},
                                         {1000, 0.0001f, 0, 19176, 13},
                                         {1, 0.001f, 0, 16, 11},
                                         {10, 0.001f, 0, 144, 9},
                                         {1000, 0.001f, 0, 14384, 9},
                                         {1000, 0.0f, 0, 28760, 19},
                                         {1000, 1e-9f, 0, 28760, 19},
                                         {1, 0, 10, 16, 6},
                                         {10, 0, 10, 104, 6},
                                         {1000, 0, 10, 10000, 6}}) {
    auto f = c.bpk != 0 ? BloomFilter::with_bpk(c.n, c.bpk) : BloomFilter::with_fp_rate(c.n, c.fp);
    EXPECT_EQ(f.bit_count(), c.m) << c.n << " " << c.fp << " " << int(c.bpk);
    EXPECT_EQ(f.probe_count(), c.k) << c.n << " " << c.fp << " " << int(c.bpk);
  }
  // 1 bit per key gives 0.69, cut to 0 and then raised to 1 probe; 20 gives 13.86, cut to 13.
  std::vector<std::pair<int, int>> probes = {{1, 1}, {2, 1}, {3, 2}, {4, 2},  {5, 3},  {6, 4},
                                             {7, 4}, {8, 5}, {9, 6}, {10, 6}, {20, 13}};
  for (auto [bpk, k] : probes) {
    EXPECT_EQ(BloomFilter::with_bpk(10, static_cast<std::uint8_t>(bpk)).probe_count(),
              static_cast<std::uint64_t>(k));
  }
}

TEST(BloomFilter, BitNumberingAndEncoding) {
  auto f = BloomFilter::with_bpk(10, 10);
  EXPECT_EQ(f.bytes().size(), 13u);
  std::string bytes = coding::encode_into_vec(f);
  EXPECT_EQ(bytes.size(), 35u);
  // After the magic and two type bytes come m = 0x68 = 104 and k = 6 as big-endian u64: 22 bytes,
  // followed by the 13 of the bit array.
  EXPECT_EQ(testkit::hex(bytes.substr(0, 22)),
            "4c 53 4d 02 00 00 00 00 00 00 00 00 00 68 00 00 00 00 00 00 00 06");

  // One probe at h1 = 0 sets bit 0; at h1 = 9, bit 9.
  auto one = BloomFilter::with_bpk(16, 1);
  one.set_with_hash({0, 0});
  EXPECT_EQ(static_cast<unsigned char>(one.bytes()[0]), 0x80);
  one.set_with_hash({9, 0});
  EXPECT_EQ(static_cast<unsigned char>(one.bytes()[1]), 0x40);
}

TEST(BloomFilter, HoldsEveryKeyAndRoundTrips) {
  auto f = BloomFilter::with_fp_rate(500, 0.01f);
  for (int i = 0; i < 500; ++i) f.set_with_hash(BloomFilter::get_hash("key" + std::to_string(i)));
  std::string bytes = coding::encode_into_vec(f);
  coding::ByteReader r(bytes);
  auto back = BloomFilter::decode_from(r);
  ASSERT_TRUE(back);
  int false_positives = 0;
  for (int i = 0; i < 500; ++i) {
    EXPECT_TRUE(back->contains_hash(BloomFilter::get_hash("key" + std::to_string(i))));
    false_positives += back->contains_hash(BloomFilter::get_hash("other" + std::to_string(i)));
  }
  // A rate of 0.01 means about 5 in 500, so 25 leaves room; the keys are fixed, so the count does
  // not vary between runs.
  EXPECT_LT(false_positives, 25);
}

// Whatever bits per key a filter is sized with, it decodes again and holds its keys: the decoder's
// bound on probes is the sizing rule's own.
TEST(BloomFilter, EveryBitsPerKeyDecodesAgain) {
  // 255 * 0.6931472 is about 176.75, cut to 176.
  EXPECT_EQ(MAX_PROBES, 176u);
  for (int bpk = 1; bpk <= 255; ++bpk) {
    auto f = BloomFilter::with_bpk(20, static_cast<std::uint8_t>(bpk));
    for (int i = 0; i < 20; ++i) f.set_with_hash(BloomFilter::get_hash("key" + std::to_string(i)));
    std::string bytes = coding::encode_into_vec(f);
    coding::ByteReader r(bytes);
    auto back = BloomFilter::decode_from(r);
    ASSERT_TRUE(back) << bpk << ": " << back.error().to_string();
    EXPECT_EQ(back->probe_count(), f.probe_count()) << bpk;
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(back->contains_hash(BloomFilter::get_hash("key" + std::to_string(i)))) << bpk;
    }
  }
}

TEST(BloomFilter, RefusesDamagedFilters) {
  std::string good = coding::encode_into_vec(BloomFilter::with_bpk(10, 10));
  auto decode = [](std::string bytes) {
    coding::ByteReader r(bytes);
    return BloomFilter::decode_from(r);
  };
  // Offsets in the encoded filter: magic at 0 to 3, filter type at 4, hash type at 5, m at 6 to
  // 13, k at 14 to 21, bits from 22. The integers are big-endian, so 13 and 21 are their lowest
  // bytes.
  auto patch = [&](std::size_t at, std::string_view with) {
    std::string b = good;
    b.replace(at, with.size(), with);
    return b;
  };
  EXPECT_EQ(decode(patch(3, "\x01")).error().kind, coding::DecodeError::Kind::InvalidHeader);
  EXPECT_FALSE(decode(patch(4, "\x01")));                 // filter type
  EXPECT_FALSE(decode(patch(5, "\x01")));                 // hash type
  EXPECT_FALSE(decode(patch(6, std::string(8, '\0'))));   // m = 0
  EXPECT_FALSE(decode(patch(13, "\x69")));                // m % 8 != 0
  EXPECT_FALSE(decode(patch(14, std::string(8, '\0'))));  // k = 0
  EXPECT_FALSE(decode(patch(21, "\xb1")));                // k = MAX_PROBES + 1
  EXPECT_TRUE(decode(patch(21, "\xb0")));                 // k = MAX_PROBES
  // This m is a multiple of 8 and passes the header check; what fails is asking for 2^61 - 1 bytes
  // when 13 are left.
  EXPECT_TRUE(
      decode(patch(6, std::string("\xff\xff\xff\xff\xff\xff\xff\xf8", 8))).error().io.is_eof());
  // 30 bytes hold the whole header but just 8 of the 13 bytes of bits.
  EXPECT_TRUE(decode(good.substr(0, 30)).error().io.is_eof());
}

}  // namespace
}  // namespace sedgeline::bloom
