#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/io_error.h"
#include "brindle/slice/slice_arc.h"

// The thin file layer through which the tree and the value log reach the disk. Tests install a
// FileSystem of their own (ScopedFileSystem) to inject failures.
namespace brindle::file {

namespace fs = std::filesystem;

// What the engines store is the owner's data (the service keeps its history and secrets in it):
// files and folders they create are private to the user.
inline constexpr unsigned FILE_MODE = 0600;
inline constexpr unsigned FOLDER_MODE = 0700;

template <class T>
using IoResult = std::expected<T, IoError>;

// A file opened for reading at any offset; safe for concurrent reads.
class ReadFile {
 public:
  virtual ~ReadFile() = default;
  // Reads up to n bytes at offset; fewer only at the end of the file.
  virtual IoResult<std::size_t> read_at(std::uint64_t offset, char* buf, std::size_t n) = 0;
  virtual IoResult<std::uint64_t> size() = 0;
  // The whole file as it was when opened, when it lies in memory (a mapped file): a reader then
  // takes its bytes from there without a call per read or a copy. A slice of it keeps the
  // mapping, and with it the file's disk space even once the file is removed, until dropped.
  // Empty otherwise.
  virtual const Slice& whole() const;

  // Exactly n bytes at offset, or an unexpected-end error.
  IoResult<void> read_exact_at(std::uint64_t offset, char* buf, std::size_t n);
};

// A file opened for appending.
class WriteFile {
 public:
  virtual ~WriteFile() = default;
  virtual IoResult<void> append(std::string_view bytes) = 0;
  virtual IoResult<void> sync() = 0;
  virtual IoResult<void> close() = 0;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual IoResult<std::unique_ptr<ReadFile>> open_read(const fs::path& path) = 0;
  // Opens a file that nobody changes any more (a finished segment) to be read through memory
  // where the file system can map it; `whole()` of the result is then the file. Falls back to
  // an ordinary read file.
  virtual IoResult<std::unique_ptr<ReadFile>> open_mapped(const fs::path& path) {
    return open_read(path);
  }
  // Creates the file (FILE_MODE); `exclusive` fails when it exists, otherwise an existing file is
  // truncated.
  virtual IoResult<std::unique_ptr<WriteFile>> create(const fs::path& path, bool exclusive) = 0;
  virtual IoResult<void> rename(const fs::path& from, const fs::path& to) = 0;
  virtual IoResult<void> remove(const fs::path& path) = 0;
  virtual IoResult<bool> exists(const fs::path& path) = 0;
  virtual IoResult<void> create_dir_all(const fs::path& path) = 0;
  virtual IoResult<void> sync_dir(const fs::path& path) = 0;
  // Entries of a folder; a symbolic link is listed as what it is, never as what it points to.
  virtual IoResult<std::vector<DirEntry>> list_dir(const fs::path& path) = 0;
  // Removes a folder with everything in it. Symbolic links inside are removed, never followed,
  // and a path that is itself a link is refused (ENOTDIR).
  virtual IoResult<void> remove_dir_all(const fs::path& path) = 0;

  IoResult<std::string> read_file(const fs::path& path);
};

// The file system in use: the operating system's unless a test installed another.
FileSystem& current();
FileSystem& os();

// Installs a file system for the lifetime of this object. Not for use while trees are open on
// other threads.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// A segment id from a file name: decimal digits without a leading zero (save "0"), no overflow.
std::optional<std::uint64_t> parse_decimal_id(std::string_view name);

// Replaces a file as a whole, durably: a temporary file in the same folder is written and synced,
// renamed over the path, and the folder is synced. On failure the old file stays in place.
IoResult<void> rewrite_atomic(const fs::path& path, std::string_view bytes);

// Appends through a write buffer of its own; the segment writer's output.
class BufferedWriter {
 public:
  BufferedWriter(std::unique_ptr<WriteFile> file, std::size_t capacity);
  IoResult<void> write(std::string_view bytes);
  IoResult<void> flush();
  IoResult<void> sync();
  IoResult<void> close();
  std::uint64_t position() const { return position_; }

 private:
  std::unique_ptr<WriteFile> file_;
  std::string buffer_;
  std::size_t capacity_;
  std::uint64_t position_ = 0;
};

// Reads a file forward from an offset through a read buffer of its own.
class BufferedReader {
 public:
  BufferedReader(ReadFile& file, std::uint64_t offset, std::size_t capacity);
  // Exactly n bytes, or an unexpected-end error when the file ends first.
  IoResult<void> read_exact(char* out, std::size_t n);
  // The file offset of the next byte to be read.
  std::uint64_t position() const { return buffer_offset_ + pos_; }

 private:
  ReadFile& file_;
  std::uint64_t buffer_offset_;  // file offset of buffer_[0]
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace brindle::file
