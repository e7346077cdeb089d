/*
 * Gathers small writes into larger appends and serves small reads from larger ones. Written bytes
 * leave through append(), which puts data syncs between the steps once a count is set; sync() and
 * close() flush first so that buffered bytes are included. The reader moves its file offset on
 * only when the buffer is used up.
 */
#include "fsio/buffered.h"

#include <algorithm>
#include <cstring>

namespace fsio {

BufferedWriter::BufferedWriter(std::unique_ptr<WriteFile> file, std::size_t capacity)
    : file_(std::move(file)), capacity_(capacity) {
  buffer_.reserve(capacity);
}

IoResult<void> BufferedWriter::write(std::string_view bytes) {
  position_ += bytes.size();
  if (buffer_.size() + bytes.size() <= capacity_) {
    buffer_.append(bytes);
    return {};
  }
  // Older bytes go out first, so the file keeps the order of the writes. With a capacity of 4096
  // and 4000 bytes held, 96 more still fit, but 97 cause a flush.
  if (auto r = flush(); !r) return r;
  if (bytes.size() >= capacity_) return append(bytes);
  buffer_.append(bytes);
  return {};
}

IoResult<void> BufferedWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = append(buffer_);
  buffer_.clear();
  return r;
}

IoResult<void> BufferedWriter::sync() {
  if (auto r = flush(); !r) return r;
  return sync_counted(SyncMode::All);
}

IoResult<void> BufferedWriter::append(std::string_view bytes) {
  if (synced_ == nullptr) return file_->append(bytes);
  while (!bytes.empty()) {
    if (unsynced_ >= SYNC_STEP) {
      if (auto r = sync_counted(SyncMode::Data); !r) return r;
    }
    // Takes no more than is left of the step: with 8192 bytes unsynced, 2 * SYNC_STEP + 100 bytes
    // go as 1040384, 1048576 and 8292, with a sync before the second and the third.
    const std::string_view part = bytes.substr(0, SYNC_STEP - unsynced_);
    if (auto r = file_->append(part); !r) return r;
    unsynced_ += part.size();
    bytes.remove_prefix(part.size());
  }
  return {};
}

IoResult<void> BufferedWriter::sync_counted(SyncMode mode) {
  if (auto r = file_->sync(mode); !r) return r;
  if (synced_ != nullptr) synced_->fetch_add(unsynced_, std::memory_order_relaxed);
  unsynced_ = 0;
  return {};
}

IoResult<void> BufferedWriter::close() {
  if (auto r = flush(); !r) return r;
  return file_->close();
}

BufferedReader::BufferedReader(ReadFile& file, std::uint64_t offset, std::size_t capacity)
    : file_(file), buffer_offset_(offset), buffer_(capacity, '\0') {}

IoResult<void> BufferedReader::read_exact(char* out, std::size_t n) {
  if (n == 0) return {};
  std::size_t have = std::min(n, len_ - pos_);
  std::memcpy(out, buffer_.data() + pos_, have);
  pos_ += have;
  out += have;
  n -= have;
  if (n == 0) return {};
  // The buffer is used up: start it anew at the next byte.
  buffer_offset_ += len_;
  pos_ = len_ = 0;
  // A remainder that would fill the buffer skips it; pos_ and len_ stay 0, so position() is
  // buffer_offset_ alone.
  if (n >= buffer_.size()) {
    auto got = file_.read_at(buffer_offset_, out, n);
    if (!got) return std::unexpected(got.error());
    buffer_offset_ += *got;
    if (*got != n) return std::unexpected(IoError::eof());
    return {};
  }
  auto got = file_.read_at(buffer_offset_, buffer_.data(), buffer_.size());
  if (!got) return std::unexpected(got.error());
  len_ = *got;
  if (len_ < n) {
    pos_ = len_;
    return std::unexpected(IoError::eof());
  }
  std::memcpy(out, buffer_.data(), n);
  pos_ = n;
  return {};
}

}  // namespace fsio
