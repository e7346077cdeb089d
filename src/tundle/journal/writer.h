#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "tundle/batch/item.h"
#include "tundle/error.h"
#include "tundle/file.h"

namespace tundle::journal::writer {

// How far a journal flush goes.
enum class PersistMode : std::uint8_t {
  Buffer = 0,    // hand the buffered bytes to the operating system
  SyncData = 1,  // and sync the file's data
  SyncAll = 2,   // and sync its data and metadata
};

// The journal file as the writer sees it; tests put failures behind it.
class JournalFile {
 public:
  virtual ~JournalFile() = default;
  virtual file::IoResult<void> write_at(std::uint64_t offset, std::string_view bytes) = 0;
  virtual file::IoResult<void> truncate(std::uint64_t length) = 0;
  virtual file::IoResult<void> sync(bool data_only) = 0;
};

// A failed batch write. The writer has cut the journal back to where the batch began unless
// `rolled_back` is false: then later batches could land behind half of this one, and the caller
// must stop writing.
struct WriteError {
  error::Error error;
  bool rolled_back = true;
};

// Appends batches to the active journal through a write buffer. Used under the journal's mutex.
class Writer {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;
  static constexpr std::uint64_t PREALLOCATED_SIZE = 32ull * 1024 * 1024;

  Writer(std::filesystem::path path, std::unique_ptr<JournalFile> file, std::uint64_t position);

  // Creates (or truncates) the file, preallocates 32 MiB of zeros and syncs it; writes start at 0.
  static file::IoResult<Writer> create_new(const std::filesystem::path& path);
  // Appends to an existing journal after its last byte.
  static file::IoResult<Writer> open_existing(const std::filesystem::path& path);

  // Start, Items and End of one batch into the buffer (which writes itself out when full). A
  // failure writing an item is `Io`, writing a Start or End marker `Encode`.
  std::expected<void, WriteError> write_batch(sedgeline::SeqNo seqno,
                                              std::span<const batch::item::Item> items);
  Result<void> flush(PersistMode mode);

  // Seals nothing by itself: makes `path` (created like create_new) the file written from now on.
  file::IoResult<void> start_new_file(const std::filesystem::path& path);

  // Puts another file behind the writer, which goes on at the same position; tests inject
  // failures through it.
  std::unique_ptr<JournalFile> replace_file(std::unique_ptr<JournalFile> file) {
    return std::exchange(file_, std::move(file));
  }

  const std::filesystem::path& path() const { return path_; }
  bool is_dirty() const { return dirty_; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  file::IoResult<void> append(std::string_view bytes);
  file::IoResult<void> write_out();
  bool roll_back(std::uint64_t position, std::size_t buffered);

  std::filesystem::path path_;
  std::unique_ptr<JournalFile> file_;
  std::uint64_t position_;  // the file holds the journal's bytes up to here
  std::string buffer_;      // bytes that follow `position_`
  std::string scratch_;
  bool dirty_ = false;
};

}  // namespace tundle::journal::writer
