/*
 * Renders errors as nested text, an outer error wrapping the text of the one it carries, so a
 * decode failure on a trailer reads Decode(InvalidTrailer). It also defines how a FileNote is
 * assigned and destroyed.
 */
#include "sedgeline/error.h"

#include <cerrno>
#include <cstring>

namespace sedgeline {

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

FileNote::~FileNote() = default;

// The right side is copied into a temporary first, which then goes to the move assignment below;
// if the copy throws, this note is unchanged.
FileNote& FileNote::operator=(const FileNote& o) {
  if (this != &o) *this = FileNote(o);
  return *this;
}

FileNote& FileNote::operator=(FileNote&&) noexcept = default;

// Each case with a payload dereferences the accessor of its kind, so kind_ and the stored payload
// must agree.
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
      // The pair prints in stored order: 5 and 9 give InvalidChecksum((Checksum(5), Checksum(9))).
      return "InvalidChecksum((Checksum(" + std::to_string(checksums()->first.value) +
             "), Checksum(" + std::to_string(checksums()->second.value) + ")))";
    case Kind::ValueLog:
      return "ValueLog(" + value_log()->to_string() + ")";
  }
  return "?";
}

}  // namespace error
}  // namespace sedgeline
