/*
 * Writes a journal file at offsets the caller chooses, keeping reserved space ahead of the data
 * where the file system allows it. Both ways of opening record how far the reservation reaches, or
 * nothing if there is none, and that decides how later writes grow the file and how a cut ends it.
 */
#include "tundle/journal/journal_file.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace tundle::journal::writer {

namespace fs = std::filesystem;

fsio::IoResult<JournalFile> JournalFile::create(fsio::FileSystem& files, const fs::path& path,
                                                std::uint64_t length) {
  auto file = files.create(path, false);
  if (!file) return std::unexpected(file.error());
  auto reserved = (*file)->preallocate(0, length);
  if (!reserved) return std::unexpected(reserved.error());
  // False here is no error: the file gets its length from truncate instead, and later cuts really
  // shorten it.
  if (!*reserved) {
    if (auto r = (*file)->truncate(length); !r) return std::unexpected(r.error());
  }
  return JournalFile(std::move(*file), path,
                     *reserved ? std::optional<std::uint64_t>(length) : std::nullopt);
}

fsio::IoResult<std::pair<JournalFile, std::uint64_t>> JournalFile::open_end(fsio::FileSystem& files,
                                                                            const fs::path& path) {
  auto file = files.open_write(path);
  if (!file) return std::unexpected(file.error());
  auto end = (*file)->size();
  if (!end) return std::unexpected(end.error());
  // Goes to the next multiple strictly above the end, so some space is always reserved: 20 MiB
  // gives 24, and exactly 8 gives 16.
  const std::uint64_t capacity = (*end / GROWTH + 1) * GROWTH;
  auto reserved = (*file)->preallocate(*end, capacity - *end);
  if (!reserved) return std::unexpected(reserved.error());
  return std::pair{JournalFile(std::move(*file), path,
                               *reserved ? std::optional<std::uint64_t>(capacity) : std::nullopt),
                   *end};
}

fsio::IoResult<void> JournalFile::reserve(std::uint64_t end) {
  // Rounds up, so an exact multiple stays. The caller has checked that `end` lies past the
  // reservation, which keeps the subtraction below from wrapping.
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
  const std::uint64_t end = offset + bytes.size();
  if (reserved_ && end > *reserved_) {
    if (auto r = reserve(end); !r) return r;
  }
  // Counted before the write: one that fails may have put part of its bytes in place, and a cut
  // must clear them.
  written_end_ = std::max(written_end_, end);
  return file_->write_at(offset, bytes);
}

// A file with reserved space keeps its length; zeros after `length` end the journal for a reader
// just as the end of the file does.
fsio::IoResult<void> JournalFile::truncate(std::uint64_t length) {
  if (!reserved_) return file_->truncate(length);
  static const std::string zeros(64 * 1024, '\0');
  // With length 100 and 70000 bytes written, this writes 65536 zeros at 100, then 4364 at 65636.
  for (std::uint64_t at = length; at < written_end_;) {
    std::size_t n = std::min<std::uint64_t>(zeros.size(), written_end_ - at);
    if (auto r = file_->write_at(at, std::string_view(zeros).substr(0, n)); !r) return r;
    at += n;
  }
  // Reached only once all zeros are written; after a failure the old end stays, so another cut
  // covers the whole range again.
  written_end_ = std::min(written_end_, length);
  return {};
}

}  // namespace tundle::journal::writer
