#include "tundle/journal/journal_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace tundle::journal::writer {

namespace fs = std::filesystem;

JournalFile JournalFile::wrap(std::unique_ptr<fsio::WriteFile> file, fs::path path, bool reserved,
                              std::uint64_t length) {
  if (reserved) return JournalFile(std::move(file), std::move(path), length);
  JournalFile written(std::move(file));
  written.path_ = std::move(path);
  return written;
}

fsio::IoResult<JournalFile> JournalFile::create(fsio::FileSystem& files, const fs::path& path,
                                                std::uint64_t length) {
  auto file = files.create(path, false);
  if (!file) return std::unexpected(file.error());
  auto reserved = (*file)->preallocate(0, length);
  if (!reserved) return std::unexpected(reserved.error());
  if (!*reserved) {
    if (auto r = (*file)->truncate(length); !r) return std::unexpected(r.error());
  }
  if (auto r = (*file)->sync(fsio::SyncMode::All); !r) return std::unexpected(r.error());
  return wrap(std::move(*file), path, *reserved, length);
}

fsio::IoResult<std::pair<JournalFile, std::uint64_t>> JournalFile::open_end(fsio::FileSystem& files,
                                                                            const fs::path& path) {
  auto file = files.open_write(path);
  if (!file) return std::unexpected(file.error());
  auto end = (*file)->size();
  if (!end) return std::unexpected(end.error());
  const std::uint64_t capacity = (*end / GROWTH + 1) * GROWTH;
  auto reserved = (*file)->preallocate(*end, capacity - *end);
  if (!reserved) return std::unexpected(reserved.error());
  return std::pair{wrap(std::move(*file), path, *reserved, capacity), *end};
}

fsio::IoResult<void> JournalFile::reserve(std::uint64_t end) {
  const std::uint64_t reserved = (end + GROWTH - 1) / GROWTH * GROWTH;
  auto done = file_->preallocate(*reserved_, reserved - *reserved_);
  if (!done) return std::unexpected(done.error());
  if (!*done) {
    return std::unexpected(
        fsio::IoError::from_errno(EOPNOTSUPP, "reserve space in " + path_.string()));
  }
  reserved_ = reserved;
  return {};
}

fsio::IoResult<void> JournalFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (!reserved_) return file_->write_at(offset, bytes);
  const std::uint64_t end = offset + bytes.size();
  if (end > *reserved_) {
    if (auto r = reserve(end); !r) return r;
  }
  while (!bytes.empty()) {
    if (map_.data() == nullptr || offset < window_ || offset >= window_ + WINDOW) {
      map_.reset();
      auto mapped = file_->map(offset / WINDOW * WINDOW, WINDOW);
      if (!mapped) return std::unexpected(mapped.error());
      map_ = std::move(*mapped);
      window_ = offset / WINDOW * WINDOW;
    }
    std::size_t n = std::min<std::uint64_t>(bytes.size(), window_ + WINDOW - offset);
    std::memcpy(map_.data() + (offset - window_), bytes.data(), n);
    bytes.remove_prefix(n);
    offset += n;
  }
  written_end_ = std::max(written_end_, end);
  return {};
}

// A mapped file keeps its reserved length; zeros after `length` end the journal for a reader just
// as the end of the file does. The file's pages are those of the mapping, so writing the zeros
// through the file changes what the mapping shows.
fsio::IoResult<void> JournalFile::truncate(std::uint64_t length) {
  if (!reserved_) return file_->truncate(length);
  static const std::string zeros(64 * 1024, '\0');
  for (std::uint64_t at = length; at < written_end_;) {
    std::size_t n = std::min<std::uint64_t>(zeros.size(), written_end_ - at);
    if (auto r = file_->write_at(at, std::string_view(zeros).substr(0, n)); !r) return r;
    at += n;
  }
  written_end_ = std::min(written_end_, length);
  return {};
}

}  // namespace tundle::journal::writer
