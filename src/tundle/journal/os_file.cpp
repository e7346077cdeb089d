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

// Written through a shared mapping of the window of the file that the writes have reached, with
// blocks reserved for every byte a write may reach. Only that window is mapped: pages behind it
// are plain page cache again, which a sync writes without touching any mapping.
class MappedFile final : public writer::JournalFile {
 public:
  MappedFile(file::Fd fd, fs::path path, std::uint64_t reserved)
      : fd_(std::move(fd)), path_(std::move(path)), reserved_(reserved) {}
  ~MappedFile() override { unmap(); }

  file::IoResult<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    const std::uint64_t end = offset + bytes.size();
    if (end > reserved_) {
      const std::uint64_t reserved = (end + GROWTH - 1) / GROWTH * GROWTH;
      if (::fallocate(fd_.get(), 0, static_cast<off_t>(reserved_),
                      static_cast<off_t>(reserved - reserved_)) != 0) {
        return std::unexpected(file::os_error("reserve space in", path_));
      }
      reserved_ = reserved;
    }
    while (!bytes.empty()) {
      if (map_ == nullptr || offset < window_ || offset >= window_ + WINDOW) {
        if (auto r = map(offset / WINDOW * WINDOW); !r) return r;
      }
      std::size_t n = std::min<std::uint64_t>(bytes.size(), window_ + WINDOW - offset);
      std::memcpy(map_ + (offset - window_), bytes.data(), n);
      bytes.remove_prefix(n);
      offset += n;
    }
    written_end_ = std::max(written_end_, end);
    return {};
  }
  // The file keeps its reserved length; zeros after `length` end the journal for a reader just
  // as the end of the file does. The file's pages are those of the mapping, so writing the zeros
  // through the file changes what the mapping shows.
  file::IoResult<void> truncate(std::uint64_t length) override {
    static const std::string zeros(64 * 1024, '\0');
    for (std::uint64_t at = length; at < written_end_;) {
      std::size_t n = std::min<std::uint64_t>(zeros.size(), written_end_ - at);
      ssize_t done = ::pwrite(fd_.get(), zeros.data(), n, static_cast<off_t>(at));
      if (done < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(file::os_error("clear", path_));
      }
      at += static_cast<std::uint64_t>(done);
    }
    written_end_ = std::min(written_end_, length);
    return {};
  }
  file::IoResult<void> sync(bool data_only) override {
    return file::sync_fd(fd_.get(), path_, data_only);
  }

 private:
  static constexpr std::uint64_t WINDOW = 1024 * 1024;  // divides GROWTH and 32 MiB

  file::IoResult<void> map(std::uint64_t window) {
    unmap();
    void* m = ::mmap(nullptr, WINDOW, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(),
                     static_cast<off_t>(window));
    if (m == MAP_FAILED) return std::unexpected(file::os_error("map", path_));
    // One call maps every page of the window instead of one fault per page.
    (void)::madvise(m, WINDOW, MADV_POPULATE_WRITE);
    map_ = static_cast<char*>(m);
    window_ = window;
    return {};
  }
  void unmap() {
    if (map_ != nullptr) ::munmap(map_, WINDOW);
    map_ = nullptr;
  }

  file::Fd fd_;
  fs::path path_;
  std::uint64_t reserved_;  // the file's length: every byte below it has its block
  char* map_ = nullptr;
  std::uint64_t window_ = 0;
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

// The file mapped where its space is reserved, written otherwise.
std::unique_ptr<writer::JournalFile> wrap(file::Fd fd, fs::path path, bool reserved,
                                          std::uint64_t length) {
  if (reserved) return std::make_unique<MappedFile>(std::move(fd), std::move(path), length);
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
