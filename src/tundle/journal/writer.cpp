/*
 * Turns each batch into a Start marker, its items and an End marker with their checksum, and
 * appends these bytes to the journal through a buffer. The file offset and the buffer together
 * describe where the journal ends: a write-out moves bytes from the second to the first, and a
 * failed batch sets both back to where it began. Writing a batch may leave it in memory; only a
 * flush hands the rest on and syncs it through the shared poison.
 */
#include "tundle/journal/writer.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "tundle/journal/marker.h"

namespace tundle::journal::writer {

Writer::Writer(std::filesystem::path path, JournalFile file, std::uint64_t position)
    : path_(std::move(path)), file_(std::move(file)), position_(position) {
  buffer_.reserve(BUFFER_SIZE);
  publish_written();
}

fsio::IoResult<JournalFile> Writer::create_file(fsio::FileSystem& files,
                                                const std::filesystem::path& path, Poison& poison) {
  auto f = JournalFile::create(files, path, PREALLOCATED_SIZE);
  if (!f) return f;
  if (auto r = poison.sync(*f->shared_file(), fsio::SyncMode::All); !r) {
    return std::unexpected(r.error());
  }
  return f;
}

fsio::IoResult<Writer> Writer::create_new(fsio::FileSystem& files,
                                          const std::filesystem::path& path) {
  // The poison exists before the writer, so the sync of the new file already goes through it; the
  // writer then takes it in place of the one it made itself.
  auto poison = std::make_shared<Poison>();
  auto f = create_file(files, path, *poison);
  if (!f) return std::unexpected(f.error());
  Writer w(path, std::move(*f), 0);
  w.poison_ = std::move(poison);
  return w;
}

fsio::IoResult<Writer> Writer::open_existing(fsio::FileSystem& files,
                                             const std::filesystem::path& path) {
  auto f = JournalFile::open_end(files, path);
  if (!f) return std::unexpected(f.error());
  return Writer(path, std::move(f->first), f->second);
}

fsio::IoResult<void> Writer::start_new_file(fsio::FileSystem& files,
                                            const std::filesystem::path& path) {
  // The new file is made before any member changes, so a failure leaves path, position and buffer
  // as they were.
  auto f = create_file(files, path, *poison_);
  if (!f) return std::unexpected(f.error());
  path_ = path;
  file_ = std::move(*f);
  position_ = 0;
  // Bytes still buffered are dropped here, not written to the old file, so they must be flushed
  // before this call.
  buffer_.clear();
  dirty_ = false;
  publish_written();
  return {};
}

fsio::IoResult<void> Writer::write_out() {
  if (buffer_.empty()) return {};
  // On failure position and buffer stay untouched, which `roll_back` counts on.
  if (auto r = file_.write_at(position_, buffer_); !r) return r;
  position_ += buffer_.size();
  buffer_.clear();
  return {};
}

fsio::IoResult<void> Writer::append(std::string_view bytes) {
  // With 8000 bytes buffered, 300 more make 8300, over 8192: the 8000 are written out and the 300
  // start a new buffer.
  if (buffer_.size() + bytes.size() > BUFFER_SIZE) {
    if (auto r = write_out(); !r) return r;
  }
  // The buffer is always empty here, since even one buffered byte would have forced a write-out
  // above; writing directly therefore keeps the order of the bytes.
  if (bytes.size() >= BUFFER_SIZE) {
    if (auto r = file_.write_at(position_, bytes); !r) return r;
    position_ += bytes.size();
    return {};
  }
  buffer_.append(bytes);
  return {};
}

// Every write-out during a batch empties the whole buffer, so either the bytes buffered before
// the batch are all still in the buffer, or they all reached the file in front of the batch.
bool Writer::roll_back(std::uint64_t position, std::size_t buffered) {
  // With position 1000 and 200 bytes buffered, the batch starts at 1200. If a write-out succeeded
  // since, the position is at least 1200 and goes back there; otherwise it is still 1000 and the
  // buffer shrinks to its first 200 bytes.
  std::uint64_t batch_start = position + buffered;
  if (position_ >= batch_start) {
    position_ = batch_start;
    buffer_.clear();
  } else {
    buffer_.resize(buffered);
  }
  publish_written();
  // A failed write may have put part of its bytes behind the good ones.
  return file_.truncate(position_).has_value();
}

std::expected<void, WriteError> Writer::write_batch(sedgeline::SeqNo seqno,
                                                    std::span<const batch::item::Item> items) {
  const std::uint64_t position = position_;
  const std::size_t buffered = buffer_.size();
  auto fail = [&](error::Error e) {
    scratch_.clear();
    bool rolled_back = roll_back(position, buffered);
    return std::unexpected(WriteError{std::move(e), rolled_back});
  };

  scratch_.clear();
  marker::encode_start(scratch_, static_cast<std::uint32_t>(items.size()), seqno);
  if (auto r = append(scratch_); !r) return fail(sedgeline::coding::EncodeError{r.error()});

  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  for (const auto& item : items) {
    scratch_.clear();
    marker::encode_item_head(scratch_, item);
    if (auto r = append(scratch_); !r) return fail(r.error());
    if (auto r = append(item.value.view()); !r) return fail(r.error());
    // The checksum covers the item heads and values in order, not the Start or End marker.
    XXH3_64bits_update(&state, scratch_.data(), scratch_.size());
    XXH3_64bits_update(&state, item.value.data(), item.value.size());
  }
  std::uint64_t checksum = XXH3_64bits_digest(&state);

  scratch_.clear();
  marker::encode_end(scratch_, checksum);
  if (auto r = append(scratch_); !r) return fail(sedgeline::coding::EncodeError{r.error()});
  scratch_.clear();
  dirty_ = true;
  publish_written();
  return {};
}

fsio::IoResult<void> Writer::flush(PersistMode mode) {
  if (poison_->is_set()) return std::unexpected(poison_->cause());
  if (dirty_) {
    if (auto r = write_out(); !r) {
      poison_->set(r.error());
      return r;
    }
    dirty_ = false;
  }
  // A sync runs even with nothing dirty: an earlier Buffer flush may have handed bytes on without
  // syncing them.
  switch (mode) {
    case PersistMode::Buffer:
      return {};
    case PersistMode::SyncData:
      return poison_->sync(*file_.shared_file(), fsio::SyncMode::Data);
    case PersistMode::SyncAll:
      return poison_->sync(*file_.shared_file(), fsio::SyncMode::All);
  }
  return {};
}

}  // namespace tundle::journal::writer
