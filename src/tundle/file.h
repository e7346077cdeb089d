#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "sedgeline/error.h"

// File and folder operations of the database. Folders it creates are private to the user (0700),
// and so are its files (0600): the database holds the service's secrets and history.
namespace tundle::file {

namespace fs = std::filesystem;
using sedgeline::IoError;

template <class T>
using IoResult = std::expected<T, IoError>;

inline constexpr unsigned FOLDER_MODE = 0700;
inline constexpr unsigned FILE_MODE = 0600;

IoError os_error(std::string_view what, const fs::path& path);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Opens (and with O_CREAT creates, mode 0600) a file.
IoResult<Fd> open(const fs::path& path, int flags);

// Syncs a folder so that the names created, renamed or removed in it are durable.
IoResult<void> fsync_directory(const fs::path& path);
// fsync or fdatasync, retried when a signal interrupts it.
IoResult<void> sync_fd(int fd, const fs::path& path, bool data_only = false);

// Creates the folder and its missing parents, each new one with mode 0700.
IoResult<void> create_dir_all(const fs::path& path);
IoResult<bool> exists(const fs::path& path);
IoResult<bool> is_dir(const fs::path& path);
IoResult<std::uint64_t> file_size(const fs::path& path);
IoResult<std::string> read_file(const fs::path& path);
IoResult<void> remove_file(const fs::path& path);
IoResult<void> remove_dir_all(const fs::path& path);
IoResult<void> rename(const fs::path& from, const fs::path& to);

// Writes a whole file durably: a temporary file in the same folder is written and synced, renamed
// over the path, and the folder is synced. On failure the old file, if any, stays in place.
IoResult<void> write_atomic(const fs::path& path, std::string_view bytes);

// Sets a file's length and syncs it.
IoResult<void> truncate_and_sync(const fs::path& path, std::uint64_t length);

// An exclusive advisory lock on a file, held while this object lives. A second holder, in this
// process or another, is refused.
class FolderLock {
 public:
  static IoResult<FolderLock> acquire(const fs::path& lock_file);

 private:
  explicit FolderLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace tundle::file
