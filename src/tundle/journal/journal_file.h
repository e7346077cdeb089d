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
// Where the file system can reserve space for a file, the journal is written through a shared
// mapping of the part of the file the writes have reached: a write is a copy into the page cache,
// so the bytes belong to the operating system as soon as they are copied, exactly as after a
// write call, and a crash of the process loses none of them, while a commit costs no system
// call. Space is reserved ahead of the writes in steps, so a full disk shows as an error of the
// reservation before anything is copied, never as a fault on a copy. Where space can't be
// reserved the file is written at offsets, with write calls.
namespace tundle::journal::writer {

// Space reserved at a time beyond a journal's first 32 MiB.
inline constexpr std::uint64_t GROWTH = 8ull * 1024 * 1024;

class JournalFile {
 public:
  // A file written at offsets; tests put their own files behind the writer this way.
  explicit JournalFile(std::unique_ptr<fsio::WriteFile> file) : file_(std::move(file)) {}

  // Creates (or truncates) the file with `length` zero bytes reserved, and syncs it.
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

 private:
  static constexpr std::uint64_t WINDOW = 1024 * 1024;  // divides GROWTH and 32 MiB

  JournalFile(std::unique_ptr<fsio::WriteFile> file, std::filesystem::path path,
              std::uint64_t reserved)
      : file_(std::move(file)), path_(std::move(path)), reserved_(reserved) {}
  // The file mapped where its space is reserved, written at offsets otherwise.
  static JournalFile wrap(std::unique_ptr<fsio::WriteFile> file, std::filesystem::path path,
                          bool reserved, std::uint64_t length);
  fsio::IoResult<void> reserve(std::uint64_t end);

  std::unique_ptr<fsio::WriteFile> file_;
  std::filesystem::path path_;
  // Set when the file is written through a mapping: the file's length, every byte below it
  // with its block.
  std::optional<std::uint64_t> reserved_;
  // The window of the file that the writes have reached. Only that window is mapped: pages
  // behind it are plain page cache again, which a sync writes without touching any mapping.
  fsio::Mapping map_;
  std::uint64_t window_ = 0;
  std::uint64_t written_end_ = 0;
};

}  // namespace tundle::journal::writer
