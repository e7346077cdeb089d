// The trimming of device names for the device lists: the quick path over ASCII ends must give
// exactly what decoding every character gives, for every input, well-formed or not.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/api/tarnsock/dispatch.h"

namespace tarnwick::api::tarnsock {
namespace {

TEST(TrimWhiteSpace, KnownNamesBothPaths) {
  struct Case {
    std::string_view what;
    std::string name;
    std::string trimmed;
  };
  const std::string nbsp = "\xC2\xA0";             // U+00A0
  const std::string ideographic = "\xE3\x80\x80";  // U+3000
  const std::string line_sep = "\xE2\x80\xA8";     // U+2028
  const std::string e_acute = "\xC3\xA9";          // U+00E9, not white space
  const std::string snowman = "\xE2\x98\x83";      // U+2603, not white space
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "sim", "sim"},
      {"one ASCII character", "a", "a"},
      {"inner space kept", "my sim 2", "my sim 2"},
      {"ASCII white space at both ends", " \t\n\v\f\rsim 2\r\n ", "sim 2"},
      {"only ASCII white space", " \t\r\n", ""},
      {"one space", " ", ""},
      {"control bytes that are not white space", "\x1Csim\x1F", "\x1Csim\x1F"},
      {"NUL is not white space", std::string("\0sim\0", 5), std::string("\0sim\0", 5)},
      {"no-break space at the start", nbsp + "sim", "sim"},
      {"no-break space at the end", "sim" + nbsp, "sim"},
      {"ideographic space at both ends", ideographic + "sim" + ideographic, "sim"},
      {"mixed white space at both ends", " " + nbsp + "\t" + line_sep + "sim" + ideographic + " ",
       "sim"},
      {"only Unicode white space", nbsp + ideographic + line_sep, ""},
      {"only one multibyte character", e_acute, e_acute},
      {"only one three-byte character", snowman, snowman},
      {"multibyte ends kept", e_acute + " sim " + snowman, e_acute + " sim " + snowman},
      {"multibyte inside ASCII white space", "  " + e_acute + "  ", e_acute},
      {"lone continuation byte at the end", "sim\x80", "sim\x80"},
      {"lone lead byte at the start", "\xC3sim", "\xC3sim"},
      {"truncated sequence before white space", "sim\xE3\x80 ", "sim\xE3\x80"},
      {"truncated white space at the end", "sim \xE3\x80", "sim \xE3\x80"},
      {"overlong space is not white space", "\xC0\xA0sim", "\xC0\xA0sim"},
      {"invalid byte after white space", nbsp + "\xFF" + nbsp, "\xFF"},
      {"surrogate encoding kept", "\xED\xA0\x80", "\xED\xA0\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trim_white_space(c.name), c.trimmed);
    EXPECT_EQ(detail::trim_white_space_decoding(c.name), c.trimmed);
  }
}

// Every single byte, and every pair of a prefix and a suffix drawn from ASCII and Unicode white
// space, single bytes of every kind and cut sequences, around a short name: the two paths agree.
TEST(TrimWhiteSpace, QuickPathAgreesWithDecodingEverywhere) {
  std::vector<std::string> ends = {
      "",         "\xC2\xA0",         "\xE3\x80\x80", "\xE2\x80\x8A", "\xC2\x85",   "\xE1\x9A\x80",
      "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE3\x80",     "\xF0\x9F\x98", " \xC2\xA0 ",
  };
  for (int b = 0; b < 256; ++b) ends.emplace_back(1, static_cast<char>(b));
  for (const std::string& end : ends) {
    EXPECT_EQ(trim_white_space(end), detail::trim_white_space_decoding(end));
  }
  for (const std::string& inner : {std::string(""), std::string("x"), std::string("a b")}) {
    for (const std::string& front : ends) {
      for (const std::string& back : ends) {
        const std::string name = front + inner + back;
        ASSERT_EQ(trim_white_space(name), detail::trim_white_space_decoding(name))
            << ::testing::PrintToString(name);
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::api::tarnsock
