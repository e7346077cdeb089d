#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "fsio/file_system.h"

// The journal file as the writer sees it, on a file of the keyspace's file system.
//
// Batches are written with write calls at their offsets. A write call that returned has handed
// its bytes to the operating system (a crash of the process loses none of them), and a file
// system that has failed refuses it: no commit is acknowledged into a journal that can no longer
// keep it. (A store into a shared mapping of the file would save the call, but it cannot fail: a
// file system that shuts down under it takes the bytes silently and drops them.)
//
// Where the file system can reserve space for a file, space is reserved ahead of the writes in
// steps, so a full disk shows as an error of the reservation before anything is written, and
// appends never change the file's length.
namespace tundle::journal::writer {

// Space reserved at a time beyond a journal's first 32 MiB.
inline constexpr std::uint64_t GROWTH = 8ull * 1024 * 1024;

class JournalFile {
 public:
  // A file written at offsets, with no space reserved; tests put their own files behind the
  // writer this way.
  explicit JournalFile(std::unique_ptr<fsio::WriteFile> file) : file_(std::move(file)) {}
  // One owner writes: a copy would keep a write position of its own.
  JournalFile(JournalFile&&) noexcept = default;
  JournalFile& operator=(JournalFile&&) noexcept = default;
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  // Creates (or truncates) the file with `length` zero bytes reserved. It is not synced here: the
  // writer syncs it through the journal's poison, as every sync of a journal file.
  static fsio::IoResult<JournalFile> create(fsio::FileSystem& files,
                                            const std::filesystem::path& path,
                                            std::uint64_t length);
  // Opens a journal to append after its last byte; returns the file and that position. Zeros
  // are reserved behind it, which readers take for the end of the journal.
  static fsio::IoResult<std::pair<JournalFile, std::uint64_t>> open_end(
      fsio::FileSystem& files, const std::filesystem::path& path);

  fsio::IoResult<void> write_at(std::uint64_t offset, std::string_view bytes);
  // Ends the journal at `length`: bytes written after it are gone for a reader.
  fsio::IoResult<void> truncate(std::uint64_t length);
  fsio::IoResult<void> sync(fsio::SyncMode mode) { return file_->sync(mode); }
  // The file, for a sync made after the writer is let go; it stays open while it is held.
  std::shared_ptr<fsio::WriteFile> shared_file() const { return file_; }

 private:
  JournalFile(std::unique_ptr<fsio::WriteFile> file, std::filesystem::path path,
              std::optional<std::uint64_t> reserved)
      : file_(std::move(file)), path_(std::move(path)), reserved_(reserved) {}
  fsio::IoResult<void> reserve(std::uint64_t end);

  std::shared_ptr<fsio::WriteFile> file_;
  std::filesystem::path path_;
  // Set where space is reserved: the file's length, every byte below it with its block.
  std::optional<std::uint64_t> reserved_;
  std::uint64_t written_end_ = 0;
};

}  // namespace tundle::journal::writer
