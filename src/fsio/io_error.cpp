/*
 * Builds I/O errors from an errno or from a plain message and renders them as text.
 */
#include "fsio/io_error.h"

#include <cerrno>
#include <cstring>

namespace fsio {

IoError IoError::from_errno(int code, std::string context) {
  return {Kind::Os, code, std::move(context)};
}

IoError IoError::last(std::string_view what, const std::filesystem::path& path) {
  // errno is copied before anything else, because building the context allocates and may change
  // it.
  const int code = errno;
  std::string context(what);
  context += ' ';
  context += path.string();
  return from_errno(code, std::move(context));
}

IoError IoError::eof(std::string message) { return {Kind::UnexpectedEof, 0, std::move(message)}; }

bool IoError::is_not_found() const { return kind == Kind::Os && os_code == ENOENT; }

std::string IoError::to_string() const {
  // The kind is tested first: an end-of-file error also has os_code 0 and would lose its prefix
  // below.
  if (kind == Kind::UnexpectedEof) return "unexpected end of file: " + message;
  // No system call failed: the context says it all.
  if (os_code == 0) return message;
  return message + ": " + std::strerror(os_code);
}

}  // namespace fsio
