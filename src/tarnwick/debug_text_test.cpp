/*
 * Compares the escaped form of paths and the numbered form of system errors with exact text.
 */
#include "tarnwick/debug_text.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(DebugText, PathsPrintQuotedOnOneLine) {
  // The length 4 keeps the NUL, which a plain literal would drop. C2 85 is valid UTF-8 but encodes
  // a control character, so it is escaped by code point, not by byte.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/op/.local/share/tarnwick", R"("/home/op/.local/share/tarnwick")"},
      {"", R"("")"},
      {"a \"b\" c\\d", R"("a \"b\" c\\d")"},
      {"line\nbreak\ttab\r\x01\x7f", R"("line\nbreak\ttab\r\u{1}\u{7f}")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff\xc3", R"("bad\xFF\xC3")"},
      {"c1\xc2\x85", R"("c1\u{85}")"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(debug_path(path), want);
}

TEST(DebugText, OsErrorsCarryTheirNumber) {
  EXPECT_EQ(debug_os_error(std::error_code(ENOENT, std::system_category())),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnwick
