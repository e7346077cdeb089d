/*
 * Wraps POSIX descriptor calls so that a failure comes back as an IoError with the path. Writes
 * and syncs loop until done, starting over after EINTR, while a close is tried once and leaves the
 * Fd empty whatever the result.
 */
#include "fsio/fd.h"

#include <unistd.h>

#include <cerrno>

namespace fsio {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult<void> Fd::close(const std::filesystem::path& path) {
  // Emptied before the call, so the destructor can't close the number again after the system has
  // reused it.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(IoError::last("close", path));
  return {};
}

IoResult<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last("write", path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> write_all_at(int fd, std::uint64_t offset, std::string_view bytes,
                            const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last("write", path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // pwrite leaves the file position alone, so the offset advances here: if 60 of 100 bytes land
    // at 4096, the other 40 go to 4156.
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

IoResult<void> sync_fd(int fd, SyncMode mode, const std::filesystem::path& path) {
  while ((mode == SyncMode::Data ? ::fdatasync(fd) : ::fsync(fd)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last("sync", path));
  }
  return {};
}

}  // namespace fsio
