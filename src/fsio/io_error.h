#pragma once
// fsio::IoError: what went wrong with a file. An operating system error carries its errno and a
// context naming the operation and the file ("write /data/db/journals/3"); to_string() adds the
// system's text for the errno ("write /data/db/journals/3: No space left on device"). Input that
// ended before a read could be satisfied is its own kind, with no errno. An errno of 0 marks a
// failure that no system call reported: its text is the context alone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace fsio {

struct IoError {
  enum class Kind : std::uint8_t { Os, UnexpectedEof };
  Kind kind = Kind::Os;
  int os_code = 0;
  std::string message;

  static IoError from_errno(int code, std::string context);
  // The error of the last failed system call (errno): `what` done to `path`.
  static IoError last(std::string_view what, const std::filesystem::path& path);
  static IoError eof(std::string message = "failed to fill whole buffer");
  bool is_eof() const { return kind == Kind::UnexpectedEof; }
  bool is_not_found() const;
  std::string to_string() const;
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace fsio
