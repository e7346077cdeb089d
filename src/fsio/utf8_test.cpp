#include "fsio/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace fsio::utf8 {
namespace {

TEST(Utf8, FindsTheFirstByteThatIsNotWellFormed) {
  struct Case {
    std::string text;
    std::optional<std::size_t> invalid_at;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xC3\xA9t\xC3\xA9", std::nullopt},        // é
      {"\xE2\x82\xAC", std::nullopt},             // €
      {"\xF0\x9F\x98\x80", std::nullopt},         // U+1F600
      {"\xF4\x8F\xBF\xBF", std::nullopt},         // U+10FFFF
      {"ab\x80", 2},                              // continuation without a lead
      {"a\xC0\xAF", 1},                           // overlong "/"
      {"\xE0\x80\xAF", 0},                        // overlong, three bytes
      {"\xED\xA0\x80", 0},                        // surrogate U+D800
      {"\xF4\x90\x80\x80", 0},                    // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0},                // five-byte form
      {"ok\xE2\x82", 2},                          // cut short
      {"\xC3(", 0},                               // second byte not a continuation
      {std::string("nul\0ok", 6), std::nullopt},  // NUL is a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_invalid(c.text), c.invalid_at) << c.text;
    EXPECT_EQ(is_valid(c.text), !c.invalid_at) << c.text;
  }
}

TEST(Utf8, DecodesCharacterByCharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::size_t at = 0;
  std::u32string got;
  while (at < text.size()) {
    auto c = decode(text, at);
    ASSERT_TRUE(c);
    got += *c;
  }
  EXPECT_EQ(got, U"a\u00E9\u20AC\U0001F600");
  std::size_t bad = 0;
  EXPECT_FALSE(decode("\xC3", bad));
  EXPECT_EQ(bad, 0u);  // left where it was
}

// Each length's first and last scalar value, and those beside the surrogates, encode to the
// bytes that decode gives back as that value, and nothing more.
TEST(Utf8, AppendsWhatDecodeReadsBack) {
  const struct {
    char32_t c;
    std::string bytes;
  } cases[] = {
      {0x00, std::string(1, '\0')},  {0x7F, "\x7F"},           {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},           {0x800, "\xE0\xA0\x80"},  {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},      {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& t : cases) {
    std::string out = "a";
    append(out, t.c);
    EXPECT_EQ(out, "a" + t.bytes) << std::hex << static_cast<std::uint32_t>(t.c);
    std::size_t at = 1;
    EXPECT_EQ(decode(out, at), t.c);
    EXPECT_EQ(at, out.size());
  }
}

}  // namespace
}  // namespace fsio::utf8
