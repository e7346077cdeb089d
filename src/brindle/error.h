#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fsio/io_error.h"

namespace brindle {
using fsio::IoError;
}  // namespace brindle

namespace brindle::error {

// Why a stored record could not be read.
struct DecodeError {
  enum class Kind : std::uint8_t { Io, InvalidTag, InvalidTrailer, InvalidHeader };
  Kind kind = Kind::Io;
  IoError io;             // Io
  const char* name = "";  // InvalidTag: type name; InvalidHeader: record name
  std::uint8_t tag = 0;   // InvalidTag

  static DecodeError from_io(IoError e) { return {Kind::Io, std::move(e), "", 0}; }
  static DecodeError invalid_tag(const char* type, std::uint8_t tag) {
    return {Kind::InvalidTag, {}, type, tag};
  }
  static DecodeError invalid_trailer() { return {Kind::InvalidTrailer, {}, "", 0}; }
  static DecodeError invalid_header(const char* record) {
    return {Kind::InvalidHeader, {}, record, 0};
  }
  std::string to_string() const;
};

// Error of the value log; the tree carries it in its own error's ValueLog variant.
struct Error {
  enum class Kind : std::uint8_t {
    Io,
    InvalidVersion,
    Encode,
    Decode,
    Compress,
    Decompress,
    InvalidChecksum
  };
  Kind kind = Kind::Io;
  std::optional<std::uint8_t> version;  // InvalidVersion: the version found, when there was one
  std::string message;                  // what was being read or written, when known
  IoError io;                           // Io, Encode
  DecodeError decode;                   // Decode
  std::uint64_t expected_checksum = 0;  // InvalidChecksum: the stored checksum
  std::uint64_t got_checksum = 0;       // InvalidChecksum: the checksum of the bytes read

  static Error from_io(IoError e) {
    Error r;
    r.io = std::move(e);
    return r;
  }
  static Error encode(IoError e) {
    Error r = from_io(std::move(e));
    r.kind = Kind::Encode;
    return r;
  }
  static Error from_decode(DecodeError e) {
    Error r;
    r.kind = Kind::Decode;
    r.decode = std::move(e);
    return r;
  }
  static Error of_kind(Kind kind, std::string message = {}) {
    Error r;
    r.kind = kind;
    r.message = std::move(message);
    return r;
  }
  static Error invalid_checksum(std::uint64_t expected, std::uint64_t got) {
    Error r = of_kind(Kind::InvalidChecksum);
    r.expected_checksum = expected;
    r.got_checksum = got;
    return r;
  }

  std::string to_string() const;
};

// An I/O failure as the error of a value log operation.
// `r` with the file its error happened in (relative to the log's folder) as its message, unless
// it says already what was being read.
template <class T>
std::expected<T, Error> in_file(std::expected<T, Error> r, std::string name) {
  if (!r && r.error().message.empty()) r.error().message = std::move(name);
  return r;
}

inline std::unexpected<Error> io_failure(IoError e) {
  return std::unexpected(Error::from_io(std::move(e)));
}

}  // namespace brindle::error

namespace brindle {
template <class T>
using Result = std::expected<T, error::Error>;
}  // namespace brindle
