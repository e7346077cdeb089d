/*
 * Checks the byte and folder helpers that other tests rely on, by round trips, by malformed input
 * that must throw, and by looking at the file system after a TempDir has gone.
 */
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace testkit {
namespace {

TEST(Bytes, HexAndUnhexAreInverse) {
  const std::vector<std::uint8_t> bytes{0x00, 0x1a, 0xff, 0x80};
  EXPECT_EQ(hex(bytes), "00 1a ff 80");
  // The length is given because the text starts with a zero byte, where a plain literal would end.
  EXPECT_EQ(hex(std::string_view("\x00\xff", 2)), "00 ff");
  EXPECT_EQ(unhex("00 1a ff 80"), bytes);
  EXPECT_EQ(unhex("FF"), std::vector<std::uint8_t>{0xff});
  EXPECT_TRUE(unhex("").empty());
  // A typo in a test's bytes fails that test instead of sending other bytes.
  for (const char* bad : {"0", "0g", "001a", "00 1", "00-1a", "00 "}) {
    // "001a" fails on its length (4 % 3 is 1, not 2); "00-1a" has a valid length and fails on its
    // separator.
    EXPECT_THROW(unhex(bad), std::invalid_argument) << bad;
  }
}

TEST(Bytes, NoiseIsFixedBySeedAndDiffersBetweenSeeds) {
  EXPECT_EQ(noise(64, 1), noise(64, 1));
  EXPECT_NE(noise(64, 1), noise(64, 2));
  // Each byte depends only on the seed and the steps before it, so a shorter run is a prefix.
  EXPECT_EQ(noise(64, 1).substr(0, 16), noise(16, 1));
}

TEST(Files, TempDirIsPrivateAndGoesWithEverythingInIt) {
  std::filesystem::path kept;
  {
    TempDir dir("testkit_test");
    kept = dir.path();
    EXPECT_EQ(mode_of(kept), 0700u);
    write_file(kept / "a" / "b" / "file", std::string("x\0y", 3));
    EXPECT_EQ(read_all(kept / "a" / "b" / "file"), std::string("x\0y", 3));
    write_file(kept / "a" / "b" / "file", "z");
    EXPECT_EQ(read_all(kept / "a" / "b" / "file"), "z");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_THROW(mode_of(kept), std::runtime_error);
  EXPECT_EQ(read_all(kept / "missing"), "");
}

}  // namespace
}  // namespace testkit
