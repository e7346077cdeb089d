/*
 * Builds the database's errors, adds the place where they happened and turns them into messages.
 * An error pairs a kind with a variant payload, and the switches here dereference the accessor
 * matching the kind without a null check, so the two must be set together. The place is added
 * later, by at() directly or through in_partition(), and to_string() puts it in front of cause().
 * os_error() digs beneath the kind for the I/O error that started it.
 */
#include "tundle/error.h"

namespace tundle::error {

const char* debug_name(RecoveryError e) {
  switch (e) {
    case RecoveryError::InsufficientLength:
      return "InsufficientLength";
    case RecoveryError::TooManyItems:
      return "TooManyItems";
    case RecoveryError::ChecksumMismatch:
      return "ChecksumMismatch";
    case RecoveryError::InvalidMarker:
      return "InvalidMarker";
    case RecoveryError::SeqnoNotAscending:
      return "SeqnoNotAscending";
  }
  // Reached only by a value outside the enum; leaving out a default lets the compiler warn about a
  // new enumerator without a case.
  return "?";
}

Error::Error(sedgeline::error::Error e) : kind_(Kind::Storage), payload_(std::move(e)) {}
Error::Error(sedgeline::IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}
Error::Error(sedgeline::coding::EncodeError e) : kind_(Kind::Encode), payload_(std::move(e)) {}
Error::Error(sedgeline::coding::DecodeError e) : kind_(Kind::Decode), payload_(std::move(e)) {}
Error::Error(JournalDamage e) : kind_(Kind::JournalRecovery), payload_(e) {}
// Copies share one immutable Where through the shared_ptr, so the place's strings are not
// duplicated.
Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

Error Error::at(std::string action, std::string file, std::string table) && {
  if (!where_) {
    where_ =
        std::make_shared<const Where>(Where{std::move(action), std::move(file), std::move(table)});
  }
  return std::move(*this);
}

std::string Error::to_string() const {
  if (!where_) return cause();
  std::string out = where_->action + " " + where_->file;
  if (!where_->table.empty()) out += " of table " + where_->table;
  return out + ": " + cause();
}

Error in_partition(Error e, std::string action, std::string_view table, std::string_view file) {
  std::string path = "partitions/";
  path += table;
  // `file` may now view a string owned by `e`, so `path` must be complete before `e` is moved
  // below. Table "devices" with file "levels" gives "partitions/devices/levels".
  if (file.empty() && e.storage() != nullptr && e.storage()->file() != nullptr) {
    file = *e.storage()->file();
  }
  if (!file.empty()) {
    path += '/';
    path += file;
  }
  return std::move(e).at(std::move(action), std::move(path), std::string(table));
}

namespace {

const sedgeline::IoError* os_error_of(const sedgeline::error::Error& e) {
  if (e.io() != nullptr) return e.io();
  // An encode error always carries an I/O error, whereas a decode error has one only when its kind
  // is Io; other decode kinds yield null.
  if (e.encode() != nullptr) return &e.encode()->io;
  if (e.decode() != nullptr) {
    return e.decode()->kind == sedgeline::coding::DecodeError::Kind::Io ? &e.decode()->io : nullptr;
  }
  if (const brindle::error::Error* log = e.value_log()) {
    switch (log->kind) {
      case brindle::error::Error::Kind::Io:
      case brindle::error::Error::Kind::Encode:
        return &log->io;
      case brindle::error::Error::Kind::Decode:
        return log->decode.kind == brindle::error::DecodeError::Kind::Io ? &log->decode.io
                                                                         : nullptr;
      default:
        return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

// The result is borrowed from this error: don't keep it after the error is destroyed or assigned
// to.
const sedgeline::IoError* Error::os_error() const {
  switch (kind_) {
    case Kind::Storage:
      return os_error_of(*storage());
    case Kind::Io:
      return io();
    case Kind::Encode:
      return &encode()->io;
    case Kind::Decode:
      return decode()->kind == sedgeline::coding::DecodeError::Kind::Io ? &decode()->io : nullptr;
    case Kind::Poisoned:
      return &poisoning()->cause;
    default:
      return nullptr;
  }
}

std::string Error::cause() const {
  switch (kind_) {
    case Kind::Storage:
      return "Storage(" + storage()->to_string() + ")";
    case Kind::Io:
      return "Io(" + io()->to_string() + ")";
    case Kind::Encode:
      return "Encode(Io(" + encode()->io.to_string() + "))";
    case Kind::Decode:
      return "Decode(" + decode()->to_string() + ")";
    case Kind::JournalRecovery:
      return std::string("JournalRecovery(") + debug_name(recovery()->reason) + " at offset " +
             std::to_string(recovery()->offset) + ")";
    case Kind::InvalidVersion: {
      // Two layers: the pointer is non-null for this kind, but the optional behind it may be
      // empty, which prints "InvalidVersion(None)".
      const auto& v = *version();
      return std::string("InvalidVersion(") + (v ? version::debug_name(*v) : "None") + ")";
    }
    case Kind::Poisoned:
      return "Poisoned (" + poisoning()->cause.to_string() + ")";
    case Kind::PartitionDeleted:
      return "PartitionDeleted";
  }
  return "?";
}

}  // namespace tundle::error
