#pragma once

#include <cstdint>
#include <string>

namespace brindle {

// An I/O failure: an operating system error (errno), or input that ended early.
struct IoError {
  enum class Kind : std::uint8_t { Os, UnexpectedEof };
  Kind kind = Kind::Os;
  int os_code = 0;
  std::string message;

  static IoError from_errno(int code, std::string context);
  static IoError eof(std::string message = "failed to fill whole buffer");
  bool is_eof() const { return kind == Kind::UnexpectedEof; }
  bool is_not_found() const;
  std::string to_string() const;
};

}  // namespace brindle
