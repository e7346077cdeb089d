#include "tundle/journal/os_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tundle::journal::os_file {

namespace {

namespace fs = std::filesystem;

// Written with pwrite.
class WrittenFile final : public writer::JournalFile {
 public:
  WrittenFile(file::Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  file::IoResult<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(file::os_error("write", path_));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }
  file::IoResult<void> truncate(std::uint64_t length) override {
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
      return std::unexpected(file::os_error("truncate", path_));
    }
    return {};
  }
  file::IoResult<void> sync(bool data_only) override {
    return file::sync_fd(fd_.get(), path_, data_only);
  }

 private:
  file::Fd fd_;
  fs::path path_;
};

// Mapped whole, with blocks reserved for every mapped byte.
class MappedFile final : public writer::JournalFile {
 public:
  MappedFile(file::Fd fd, fs::path path, char* map, std::uint64_t capacity)
      : fd_(std::move(fd)), path_(std::move(path)), map_(map), capacity_(capacity) {}
  ~MappedFile() override { ::munmap(map_, capacity_); }

  file::IoResult<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    const std::uint64_t end = offset + bytes.size();
    if (end > capacity_) {
      if (auto r = grow(end); !r) return r;
    }
    std::memcpy(map_ + offset, bytes.data(), bytes.size());
    written_end_ = std::max(written_end_, end);
    return {};
  }
  // The file keeps its reserved length; zeros after `length` end the journal for a reader just
  // as the end of the file does.
  file::IoResult<void> truncate(std::uint64_t length) override {
    if (length < written_end_) {
      std::memset(map_ + length, 0, written_end_ - length);
      written_end_ = length;
    }
    return {};
  }
  // The mapping shares the file's pages, so syncing the file writes what was copied into it.
  file::IoResult<void> sync(bool data_only) override {
    return file::sync_fd(fd_.get(), path_, data_only);
  }

 private:
  file::IoResult<void> grow(std::uint64_t end) {
    const std::uint64_t capacity = (end + GROWTH - 1) / GROWTH * GROWTH;
    if (::fallocate(fd_.get(), 0, static_cast<off_t>(capacity_),
                    static_cast<off_t>(capacity - capacity_)) != 0) {
      return std::unexpected(file::os_error("reserve space in", path_));
    }
    void* grown = ::mremap(map_, capacity_, capacity, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return std::unexpected(file::os_error("map", path_));
    map_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return {};
  }

  file::Fd fd_;
  fs::path path_;
  char* map_;
  std::uint64_t capacity_;
  std::uint64_t written_end_ = 0;
};

// Reserves [from, to) of the file. False when the file system can't reserve space, so the file
// has to be written instead of mapped.
file::IoResult<bool> reserve(int fd, const fs::path& path, std::uint64_t from, std::uint64_t to) {
  if (::fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(to - from)) == 0) {
    return true;
  }
  if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
  return std::unexpected(file::os_error("reserve space in", path));
}

// The file mapped, or written when it can't be mapped.
std::unique_ptr<writer::JournalFile> wrap(file::Fd fd, fs::path path, bool reserved,
                                          std::uint64_t capacity) {
  if (reserved) {
    void* map = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map != MAP_FAILED) {
      return std::make_unique<MappedFile>(std::move(fd), std::move(path), static_cast<char*>(map),
                                          capacity);
    }
  }
  return std::make_unique<WrittenFile>(std::move(fd), std::move(path));
}

}  // namespace

file::IoResult<std::unique_ptr<writer::JournalFile>> create(const fs::path& path,
                                                            std::uint64_t length) {
  auto fd = file::open(path, O_RDWR | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(fd.error());
  auto reserved = reserve(fd->get(), path, 0, length);
  if (!reserved) return std::unexpected(reserved.error());
  if (!*reserved && ::ftruncate(fd->get(), static_cast<off_t>(length)) != 0) {
    return std::unexpected(file::os_error("preallocate", path));
  }
  if (auto r = file::sync_fd(fd->get(), path); !r) return std::unexpected(r.error());
  return wrap(std::move(*fd), path, *reserved, length);
}

file::IoResult<std::pair<std::unique_ptr<writer::JournalFile>, std::uint64_t>> open_end(
    const fs::path& path) {
  auto fd = file::open(path, O_RDWR);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(file::os_error("stat", path));
  const auto end = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t capacity = (end / GROWTH + 1) * GROWTH;
  auto reserved = reserve(fd->get(), path, end, capacity);
  if (!reserved) return std::unexpected(reserved.error());
  return std::pair{wrap(std::move(*fd), path, *reserved, capacity), end};
}

}  // namespace tundle::journal::os_file
