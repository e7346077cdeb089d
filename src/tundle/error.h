#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sedgeline/error.h"
#include "tundle/version.h"

namespace tundle::error {

// Why a journal batch could not be replayed.
enum class RecoveryError : std::uint8_t {
  InsufficientLength,
  TooManyItems,
  ChecksumMismatch,
  InvalidMarker,      // bytes that are no marker the writer makes, or markers out of their order
  SeqnoNotAscending,  // a batch whose seqno is not above that of the batch before it
};

const char* debug_name(RecoveryError e);

// A journal batch that can't be replayed, and where it starts in its journal.
struct JournalDamage {
  RecoveryError reason;
  std::uint64_t offset = 0;
};

// What made a keyspace refuse every commit: the first I/O error that left its journal unusable.
struct Poisoning {
  sedgeline::IoError cause;
};

// The error of every fallible database operation.
class Error {
 public:
  enum class Kind : std::uint8_t {
    Storage,
    Io,
    Encode,
    Decode,
    JournalRecovery,
    InvalidVersion,
    Poisoned,
    PartitionDeleted
  };

  // Out of line: inlined into every early return, the variant's moves trip the compiler's
  // maybe-uninitialized analysis in instrumented builds.
  Error(sedgeline::error::Error e);
  Error(sedgeline::IoError e);
  Error(sedgeline::coding::EncodeError e);
  Error(sedgeline::coding::DecodeError e);
  Error(JournalDamage e);
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;
  ~Error();
  static Error invalid_version(std::optional<version::Version> v) {
    return Error(Kind::InvalidVersion, v);
  }
  static Error poisoned(sedgeline::IoError cause) {
    return Error(Kind::Poisoned, Poisoning{std::move(cause)});
  }
  static Error partition_deleted() { return Error(Kind::PartitionDeleted, std::monostate{}); }

  Kind kind() const { return kind_; }
  const sedgeline::error::Error* storage() const {
    return std::get_if<sedgeline::error::Error>(&payload_);
  }
  const sedgeline::IoError* io() const { return std::get_if<sedgeline::IoError>(&payload_); }
  const sedgeline::coding::EncodeError* encode() const {
    return std::get_if<sedgeline::coding::EncodeError>(&payload_);
  }
  const sedgeline::coding::DecodeError* decode() const {
    return std::get_if<sedgeline::coding::DecodeError>(&payload_);
  }
  const JournalDamage* recovery() const { return std::get_if<JournalDamage>(&payload_); }
  const Poisoning* poisoning() const { return std::get_if<Poisoning>(&payload_); }
  const std::optional<version::Version>* version() const {
    return std::get_if<std::optional<version::Version>>(&payload_);
  }
  // The operating system's error beneath this one, whatever its kind (a poisoned keyspace's cause,
  // a tree's or value log's I/O error); null when there is none, as for damaged bytes.
  const sedgeline::IoError* os_error() const;

  // Where an error happened, for messages: what was being done ("opening", "reading"), the file
  // relative to the database folder ("partitions/devices/levels"), and the table (partition)
  // when there is one.
  struct Where {
    std::string action;
    std::string file;
    std::string table;
  };
  const Where* where() const { return where_.get(); }
  // The same error, placed. A place given already wins: the innermost names the file best.
  Error at(std::string action, std::string file, std::string table = {}) &&;

  // The variant name with its payload in parentheses: "JournalRecovery(ChecksumMismatch at
  // offset 40)" (a
  // poisoned keyspace adds its cause: "Poisoned (sync /db/journals/3: Input/output error)"); after
  // the place, when there is one: "reading partitions/devices/levels of table devices: ...".
  std::string to_string() const;
  // The variant name with its payload, without the place.
  std::string cause() const;

 private:
  using Payload = std::variant<std::monostate, sedgeline::error::Error, sedgeline::IoError,
                               sedgeline::coding::EncodeError, sedgeline::coding::DecodeError,
                               JournalDamage, std::optional<version::Version>, Poisoning>;
  template <class P>
  Error(Kind kind, P payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
  std::shared_ptr<const Where> where_;
};

// `e` placed in partition `table`'s folder: at `file` there, or else in the tree's file that the
// error names, or else at the folder itself.
Error in_partition(Error e, std::string action, std::string_view table, std::string_view file = {});

}  // namespace tundle::error

namespace tundle {
template <class T>
using Result = std::expected<T, error::Error>;
}  // namespace tundle

// Early return of the error of an expected-like value: TUNDLE_TRY(x, expr) declares x.
#define TUNDLE_CONCAT_(a, b) a##b
#define TUNDLE_CONCAT(a, b) TUNDLE_CONCAT_(a, b)
#define TUNDLE_TRY_IMPL(tmp, var, expr)                                  \
  auto tmp = (expr);                                                     \
  if (!tmp) return std::unexpected(::tundle::error::Error(tmp.error())); \
  auto var = std::move(*tmp)
#define TUNDLE_TRY(var, expr) TUNDLE_TRY_IMPL(TUNDLE_CONCAT(tundle_try_, __LINE__), var, expr)
#define TUNDLE_CHECK(expr)                                                                     \
  do {                                                                                         \
    auto tundle_check_ = (expr);                                                               \
    if (!tundle_check_) return std::unexpected(::tundle::error::Error(tundle_check_.error())); \
  } while (0)
