// COBS as the clients' libraries write it, and the cutting of a byte stream into frames under the
// 1 MiB rule.

#include "tarnwick/api/tarnsock/cobs.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "tarnwick/api/tarnsock/client_testing.h"
#include "tarnwick/api/tarnsock/frame_cutter.h"
#include "testkit/bytes.h"

namespace tarnwick::api::tarnsock {
namespace {

using testing::Bytes;
using testkit::hex;
using testkit::unhex;

// n non-zero bytes: 1, 2, ..., 255, 1, 2, ...
Bytes run(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 255 + 1);
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Cobs, GoldenTable) {
  struct Case {
    const char* what;
    Bytes raw;
    Bytes encoded;
  };
  const Case cases[] = {
      {"empty frame", {}, unhex("01")},
      {"one zero", unhex("00"), unhex("01 01")},
      {"two zeros", unhex("00 00"), unhex("01 01 01")},
      {"zeros at both ends", unhex("00 11 22 00"), unhex("01 03 11 22 01")},
      {"zero inside", unhex("11 22 00 33"), unhex("03 11 22 02 33")},
      {"trailing zeros", unhex("11 00 00 00"), unhex("02 11 01 01 01")},
      {"run of 253", run(253), cat({{0xfe}, run(253)})},
      {"run of 254", run(254), cat({{0xff}, run(254), {0x01}})},
      {"run of 255", run(255), cat({{0xff}, run(254), {0x02, 0xff}})},
      {"run of 254 then a zero", cat({run(254), {0}}), cat({{0xff}, run(254), {0x01, 0x01}})},
      {"zero, run of 254, zero", cat({{0}, run(254), {0}}),
       cat({{0x01, 0xff}, run(254), {0x01, 0x01}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out{0xAA};  // encoding appends
    cobs::encode(c.raw, out);
    EXPECT_EQ(hex(out), hex(cat({{0xAA}, c.encoded})));
    EXPECT_LE(c.encoded.size(), cobs::max_encoded_len(c.raw.size()));
    Bytes frame;
    cobs::encode_frame(c.raw, frame);
    EXPECT_EQ(frame.back(), 0);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), 1);
    Bytes in_place = c.raw;
    cobs::encode_frame_in_place(in_place);
    EXPECT_EQ(hex(in_place), hex(frame));
    const auto back = cobs::decode(c.encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(hex(*back), hex(c.raw));
  }
}

TEST(Cobs, RefusesWhatNoEncoderMakes) {
  struct Case {
    const char* what;
    Bytes encoded;
  };
  const Case cases[] = {
      {"nothing before the delimiter", {}},
      {"a zero code", unhex("00")},
      {"a zero in the data", unhex("03 11 00")},
      {"a block running past the end", unhex("03 11")},
      {"a full block cut short", cat({{0xff}, run(253)})},
      {"a zero code after a block", unhex("02 11 00 01")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(cobs::decode(c.encoded));
  }
}

// Encoding in place writes ahead of bytes it has yet to read: long runs without a zero (the most
// code bytes) and zeros at the ends are where it could overwrite them.
TEST(Cobs, RoundTripsEveryLengthAroundTheBlockSize) {
  for (const std::size_t zero_every : {std::size_t{97}, std::size_t{0}, std::size_t{1}}) {
    for (std::size_t n = 0; n < 800; ++n) {
      SCOPED_TRACE(::testing::Message() << "n " << n << ", a zero every " << zero_every);
      Bytes raw = run(n);
      for (std::size_t i = 0; zero_every != 0 && i < n; i += zero_every) raw[i] = 0;
      Bytes enc;
      cobs::encode(raw, enc);
      ASSERT_LE(enc.size(), cobs::max_encoded_len(n));
      EXPECT_EQ(std::count(enc.begin(), enc.end(), 0), 0);
      EXPECT_EQ(cobs::decode(enc), raw);
      Bytes frame;
      cobs::encode_frame(raw, frame);
      Bytes in_place = raw;
      cobs::encode_frame_in_place(in_place);
      ASSERT_EQ(in_place, frame);
    }
  }
}

// The frames that the cutter hands out for the given reads, as hex, and whether it ends over the
// limit.
struct Cut {
  std::vector<std::string> frames;
  bool over = false;
};
Cut cut(const std::vector<Bytes>& reads) {
  FrameCutter cutter;
  Cut out;
  for (const Bytes& r : reads) {
    std::span<const std::uint8_t> in(r);
    while (auto f = cutter.next(in)) out.frames.push_back(hex(*f));
    if (cutter.over_limit()) {
      out.over = true;
      break;
    }
  }
  return out;
}

TEST(FrameCutter, CutsAtEachDelimiterAcrossReads) {
  // Two frames in one read, in order.
  EXPECT_EQ(cut({unhex("01 00 02 11 00")}).frames, (std::vector<std::string>{"01 00", "02 11 00"}));
  // A frame split over three reads, then one more in the last read.
  EXPECT_EQ(cut({unhex("03"), unhex("11"), unhex("22 00 01 00")}).frames,
            (std::vector<std::string>{"03 11 22 00", "01 00"}));
  // A lone delimiter is a frame of one byte (which then fails COBS).
  EXPECT_EQ(cut({unhex("00")}).frames, (std::vector<std::string>{"00"}));
  // Bytes without a delimiter at the end are carried, not handed out.
  EXPECT_TRUE(cut({unhex("01 02 03")}).frames.empty());
}

TEST(FrameCutter, TheOneMebibyteRule) {
  const Bytes chunk(4096, 0x55);
  const std::size_t max = FrameCutter::MAX_CARRIED;
  std::vector<Bytes> at_limit(max / chunk.size(), chunk);
  // Exactly 1,048,576 bytes carried: still reading, and a delimiter in the next read makes one
  // frame of all of them.
  auto c = cut(at_limit);
  EXPECT_FALSE(c.over);
  EXPECT_TRUE(c.frames.empty());
  FrameCutter cutter;
  for (const Bytes& r : at_limit) {
    std::span<const std::uint8_t> in(r);
    EXPECT_FALSE(cutter.next(in));
  }
  EXPECT_EQ(cutter.carried(), max);
  const Bytes last = cat({Bytes(100, 0x55), {0x00}, {0x01}});
  std::span<const std::uint8_t> in(last);
  auto frame = cutter.next(in);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), max + 101);
  EXPECT_FALSE(cutter.next(in));
  EXPECT_EQ(cutter.carried(), 1u);  // the next frame's first byte; the big one is gone
  EXPECT_FALSE(cutter.over_limit());
  // One byte more without a delimiter ends the connection.
  auto over = at_limit;
  over.push_back({0x55});
  EXPECT_TRUE(cut(over).over);
}

}  // namespace
}  // namespace tarnwick::api::tarnsock
