#include "sedgeline/error.h"

#include <cerrno>
#include <cstring>

namespace sedgeline {

IoError IoError::from_errno(int code, std::string context) {
  return {Kind::Os, code, std::move(context)};
}

IoError IoError::eof(std::string message) { return {Kind::UnexpectedEof, 0, std::move(message)}; }

bool IoError::is_not_found() const { return kind == Kind::Os && os_code == ENOENT; }

std::string IoError::to_string() const {
  if (kind == Kind::UnexpectedEof) return "unexpected end of file: " + message;
  return message + ": " + std::strerror(os_code);
}

namespace coding {

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return "Io(" + io.to_string() + ")";
    case Kind::Utf8:
      return "Utf8";
    case Kind::InvalidVersion:
      return "InvalidVersion";
    case Kind::InvalidTag:
      return std::string("InvalidTag(\"") + name + "\", " + std::to_string(tag) + ")";
    case Kind::InvalidTrailer:
      return "InvalidTrailer";
    case Kind::InvalidHeader:
      return std::string("InvalidHeader(\"") + name + "\")";
  }
  return "?";
}

}  // namespace coding

namespace error {

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + io()->to_string() + ")";
    case Kind::Encode:
      return "Encode(Io(" + encode()->io.to_string() + "))";
    case Kind::Decode:
      return "Decode(" + decode()->to_string() + ")";
    case Kind::Decompress:
      return std::string("Decompress(") + segment::meta::compression::debug_name(*compression()) +
             ")";
    case Kind::InvalidVersion:
      return "InvalidVersion(V" + std::to_string(static_cast<int>(*version())) + ")";
    case Kind::Unrecoverable:
      return "Unrecoverable";
    case Kind::InvalidChecksum:
      return "InvalidChecksum((Checksum(" + std::to_string(checksums()->first.value) +
             "), Checksum(" + std::to_string(checksums()->second.value) + ")))";
    case Kind::ValueLog:
      return "ValueLog(" + value_log()->to_string() + ")";
  }
  return "?";
}

}  // namespace error
}  // namespace sedgeline
