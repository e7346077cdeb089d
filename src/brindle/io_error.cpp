/*
 * Builds I/O errors and turns them into text: an operating system error keeps its errno code and
 * context, while an early end of input has code 0.
 */
#include "brindle/io_error.h"

#include <cerrno>
#include <cstring>

namespace brindle {

IoError IoError::from_errno(int code, std::string context) {
  return {Kind::Os, code, std::move(context)};
}

IoError IoError::eof(std::string message) { return {Kind::UnexpectedEof, 0, std::move(message)}; }

bool IoError::is_not_found() const { return kind == Kind::Os && os_code == ENOENT; }

std::string IoError::to_string() const {
  if (kind == Kind::UnexpectedEof) return "unexpected end of file: " + message;
  return message + ": " + std::strerror(os_code);
}

}  // namespace brindle
