/*
 * Turns paths and error codes into text for messages. A path is walked one UTF-8 character at a
 * time, each either copied as it is or replaced by an escape.
 */
#include "tarnwick/debug_text.h"

#include <fmt/format.h>

#include "fsio/utf8.h"

namespace tarnwick {

std::string debug_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    // Decoding moves `at` past a valid character, so the bytes from `start` to `at` are the ones
    // the default case copies.
    const std::size_t start = at;
    const auto c = fsio::utf8::decode(text, at);
    if (!c) {
      // Only one byte is consumed, so decoding resumes right after it: the bytes FF C3 become
      // \xFF\xC3.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[at++]));
      continue;
    }
    switch (*c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
        } else {
          out.append(text, start, at - start);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_os_error(std::error_code error) {
  // In other categories the value is not an operating-system error number, so only the message is
  // given.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", error.message(), error.value());
  }
  return error.message();
}

}  // namespace tarnwick
