#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "fsio/file_system.h"
#include "tundle/batch/item.h"
#include "tundle/error.h"
#include "tundle/journal/journal_file.h"
#include "tundle/journal/poison.h"

namespace tundle::journal::writer {

// How far a journal flush goes.
enum class PersistMode : std::uint8_t {
  Buffer = 0,    // hand the buffered bytes to the operating system
  SyncData = 1,  // and sync the file's data
  SyncAll = 2,   // and sync its data and metadata
};

// A failed batch write. The writer has cut the journal back to where the batch began unless
// `rolled_back` is false: then later batches could land behind half of this one, and the caller
// must stop writing.
struct WriteError {
  error::Error error;  // Io or Encode
  bool rolled_back = true;

  // The I/O error of the write.
  const fsio::IoError& cause() const {
    return error.io() != nullptr ? *error.io() : error.encode()->io;
  }
};

// Appends batches to the active journal through a write buffer. Used under the journal's mutex.
//
// Its flushes are the journal's: one that fails, handing the buffer on or syncing, poisons the
// journal (see Poison), and once the journal is poisoned every flush fails with the first cause,
// writing and syncing nothing. Batches written before a failure may or may not be on the disk. The
// sync of a file it creates goes through the poison too: a file system that failed it is no more
// trusted with the next batches than one that failed a flush.
class Writer {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;
  static constexpr std::uint64_t PREALLOCATED_SIZE = 32ull * 1024 * 1024;

  Writer(std::filesystem::path path, JournalFile file, std::uint64_t position);

  // Creates (or truncates) the file, preallocates 32 MiB of zeros and syncs it through the new
  // journal's poison; writes start at 0.
  static fsio::IoResult<Writer> create_new(fsio::FileSystem& files,
                                           const std::filesystem::path& path);
  // Appends to an existing journal after its last byte.
  static fsio::IoResult<Writer> open_existing(fsio::FileSystem& files,
                                              const std::filesystem::path& path);

  // Start, Items and End of one batch into the buffer (which writes itself out when full). A
  // failure writing an item is `Io`, writing a Start or End marker `Encode`.
  std::expected<void, WriteError> write_batch(sedgeline::SeqNo seqno,
                                              std::span<const batch::item::Item> items);
  // Writes out the buffer, then syncs as `mode` asks. A failure poisons the journal; a poisoned
  // journal fails here with its cause.
  fsio::IoResult<void> flush(PersistMode mode);

  // Seals nothing by itself: makes `path` (created like create_new) the file written from now on.
  // A failed sync of it poisons the journal, and the writer goes on with its old file.
  fsio::IoResult<void> start_new_file(fsio::FileSystem& files, const std::filesystem::path& path);

  // Puts another file behind the writer, which goes on at the same position and keeps its
  // poison; tests inject failures through it.
  JournalFile replace_file(JournalFile file) { return std::exchange(file_, std::move(file)); }

  const std::filesystem::path& path() const { return path_; }
  // The file written now, for a sync made without the journal's lock (see Journal::flush), which
  // goes through the poison.
  std::shared_ptr<fsio::WriteFile> shared_file() const { return file_.shared_file(); }
  // Whether the journal is poisoned, shared with everything that syncs it.
  const std::shared_ptr<Poison>& poison() const { return poison_; }
  // How far the file written now is written (what it holds and what waits in the buffer), for
  // the journals' budget, which reads it without the journal's lock.
  const std::shared_ptr<std::atomic<std::uint64_t>>& written() const { return written_; }
  bool is_dirty() const { return dirty_; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  // A new file of PREALLOCATED_SIZE zeros, synced through `poison`.
  static fsio::IoResult<JournalFile> create_file(fsio::FileSystem& files,
                                                 const std::filesystem::path& path, Poison& poison);
  fsio::IoResult<void> append(std::string_view bytes);
  fsio::IoResult<void> write_out();
  bool roll_back(std::uint64_t position, std::size_t buffered);
  void publish_written() { written_->store(position_ + buffer_.size(), std::memory_order_relaxed); }

  std::filesystem::path path_;
  JournalFile file_;
  std::uint64_t position_;  // the file holds the journal's bytes up to here
  std::string buffer_;      // bytes that follow `position_`
  std::string scratch_;
  bool dirty_ = false;
  std::shared_ptr<Poison> poison_ = std::make_shared<Poison>();
  std::shared_ptr<std::atomic<std::uint64_t>> written_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tundle::journal::writer
