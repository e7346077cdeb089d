#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "brindle/error.h"
#include "sedgeline/segment/compression.h"

namespace sedgeline {

using brindle::IoError;

enum class Version : std::uint8_t { V1 = 1, V2 = 2 };

// "LSM" followed by the format version.
inline constexpr char MAGIC[4] = {'L', 'S', 'M', 2};

struct Checksum {
  std::uint64_t value = 0;
  friend bool operator==(Checksum, Checksum) = default;
};

namespace coding {

struct DecodeError {
  enum class Kind : std::uint8_t {
    Io,
    Utf8,
    InvalidVersion,
    InvalidTag,
    InvalidTrailer,
    InvalidHeader
  };
  Kind kind = Kind::Io;
  IoError io;             // Io
  const char* name = "";  // InvalidTag: type name; InvalidHeader: record name
  std::uint8_t tag = 0;   // InvalidTag

  static DecodeError from_io(IoError e) { return {Kind::Io, std::move(e), "", 0}; }
  static DecodeError eof(std::string message = "failed to fill whole buffer") {
    return from_io(IoError::eof(std::move(message)));
  }
  static DecodeError invalid_tag(const char* type, std::uint8_t tag) {
    return {Kind::InvalidTag, {}, type, tag};
  }
  static DecodeError invalid_header(const char* record) {
    return {Kind::InvalidHeader, {}, record, 0};
  }
  std::string to_string() const;
};

struct EncodeError {
  IoError io;
};

}  // namespace coding

namespace error {

// Where an error happened: the file, relative to the tree's folder ("levels", "segments/7"), and
// for a block of a segment file its offset there. One pointer wide, as errors travel in every item
// a walk yields; copied deeply, as errors are copied rarely. The destructor and the assignments
// are out of line: GCC 12 inlines the pointer's delete into every expected<T, Error> and then
// warns about objects it cannot see.
class FileNote {
 public:
  FileNote() = default;
  ~FileNote();
  explicit FileNote(std::string name, std::optional<std::uint64_t> block = std::nullopt)
      : place_(std::make_unique<const Place>(Place{std::move(name), block})) {}
  FileNote(const FileNote& o)
      : place_(o.place_ ? std::make_unique<const Place>(*o.place_) : nullptr) {}
  FileNote(FileNote&&) noexcept = default;
  FileNote& operator=(const FileNote& o);
  FileNote& operator=(FileNote&&) noexcept;
  const std::string* get() const { return place_ ? &place_->file : nullptr; }
  std::optional<std::uint64_t> block() const { return place_ ? place_->block : std::nullopt; }

 private:
  struct Place {
    std::string file;
    std::optional<std::uint64_t> block;
  };
  std::unique_ptr<const Place> place_;
};

// The error of every tree operation.
class Error {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Encode,
    Decode,
    Decompress,
    InvalidVersion,
    Unrecoverable,
    InvalidChecksum,
    ValueLog
  };

  Error(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}
  Error(coding::DecodeError e) : kind_(Kind::Decode), payload_(std::move(e)) {}
  Error(coding::EncodeError e) : kind_(Kind::Encode), payload_(std::move(e)) {}
  Error(brindle::error::Error e)
      : kind_(Kind::ValueLog),
        payload_(std::make_shared<const brindle::error::Error>(std::move(e))) {}
  static Error decompress(CompressionType c) { return Error(Kind::Decompress, c); }
  static Error invalid_version(Version v) { return Error(Kind::InvalidVersion, v); }
  static Error unrecoverable() { return Error(Kind::Unrecoverable, std::monostate{}); }
  static Error invalid_checksum(Checksum expected, Checksum got) {
    return Error(Kind::InvalidChecksum, std::pair{expected, got});
  }

  Kind kind() const { return kind_; }
  const IoError* io() const { return std::get_if<IoError>(&payload_); }
  const coding::DecodeError* decode() const { return std::get_if<coding::DecodeError>(&payload_); }
  const coding::EncodeError* encode() const { return std::get_if<coding::EncodeError>(&payload_); }
  const brindle::error::Error* value_log() const {
    auto* boxed = std::get_if<std::shared_ptr<const brindle::error::Error>>(&payload_);
    return boxed != nullptr ? boxed->get() : nullptr;
  }
  const CompressionType* compression() const { return std::get_if<CompressionType>(&payload_); }
  const Version* version() const { return std::get_if<Version>(&payload_); }
  const std::pair<Checksum, Checksum>* checksums() const {
    return std::get_if<std::pair<Checksum, Checksum>>(&payload_);
  }

  std::string to_string() const;

  // The file of the tree the error happened in, when it is known: not part of to_string, for
  // the layer above to name in its messages.
  const std::string* file() const { return file_.get(); }
  // The offset of the segment block the error happened in, when it is known: a walk that steps
  // over an unreadable block yields one error per block, and this tells them apart.
  std::optional<std::uint64_t> block() const { return file_.block(); }
  // The same error, in `name` (relative to the tree's folder) unless a file is named already:
  // the innermost naming wins.
  Error in_file(std::string name) && {
    if (!file_.get()) file_ = FileNote(std::move(name));
    return std::move(*this);
  }
  // The same, in the block at `offset` of segment file `name`.
  Error in_block(std::string name, std::uint64_t offset) && {
    if (!file_.get()) file_ = FileNote(std::move(name), offset);
    return std::move(*this);
  }

 private:
  // The value log's error is large and rare: kept apart, it does not widen every result (and
  // every entry an iterator yields) by its size.
  using Payload = std::variant<std::monostate, IoError, coding::EncodeError, coding::DecodeError,
                               CompressionType, Version, std::pair<Checksum, Checksum>,
                               std::shared_ptr<const brindle::error::Error>>;
  template <class P>
  Error(Kind kind, P payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
  FileNote file_;
};

}  // namespace error

template <class T>
using Result = std::expected<T, error::Error>;

}  // namespace sedgeline
