#include "tundle/journal/reader.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstring>

#include "fsio/utf8.h"
#include "fsio/whole_file.h"
#include "sedgeline/coding.h"
#include "tundle/journal/marker.h"
#include "tundle/version.h"

namespace tundle::journal::reader {

namespace {

std::uint64_t be(const char* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

}  // namespace

Result<JournalReader> JournalReader::open(fsio::FileSystem& files,
                                          const std::filesystem::path& path) {
  TUNDLE_TRY(file, files.open_read(path));
  TUNDLE_TRY(size, file->size());
  return JournalReader(files, std::move(file), path, size);
}

fsio::IoResult<bool> JournalReader::read_exact(char* out, std::size_t n) {
  if (n > file_size_ - std::min(file_size_, position())) return false;
  while (n > 0) {
    if (consumed_ == buffered_) {
      if (n >= BUFFER_SIZE) {
        auto got = file_->read_at(file_offset_, out, n);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return false;
        file_offset_ += *got;
        out += *got;
        n -= *got;
        continue;
      }
      auto got = file_->read_at(file_offset_, buffer_.data(), BUFFER_SIZE);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return false;
      file_offset_ += *got;
      buffered_ = *got;
      consumed_ = 0;
    }
    std::size_t take = std::min(n, buffered_ - consumed_);
    std::memcpy(out, buffer_.data() + consumed_, take);
    consumed_ += take;
    out += take;
    n -= take;
  }
  return true;
}

fsio::IoResult<std::optional<brindle::Slice>> JournalReader::read_slice(std::size_t n) {
  if (n > file_size_ - std::min(file_size_, position())) return std::nullopt;
  if (n <= buffered_ - consumed_) {
    brindle::Slice s = brindle::Slice::from(std::string_view(buffer_).substr(consumed_, n));
    consumed_ += n;
    return s;
  }
  brindle::Slice s = brindle::Slice::with_size(n);
  auto ok = read_exact(s.mutable_data(), n);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return std::nullopt;
  return s;
}

Result<std::optional<Marker>> JournalReader::next() {
  char head[marker::START_SIZE];
  auto need = [&](std::size_t n) { return read_exact(head, n); };
#define TUNDLE_NEED(n)             \
  do {                             \
    TUNDLE_TRY(ok_, need(n));      \
    if (!ok_) return std::nullopt; \
  } while (0)

  TUNDLE_NEED(1);
  Marker m;
  switch (static_cast<std::uint8_t>(head[0])) {
    case marker::START: {
      TUNDLE_NEED(14);
      m.kind = Marker::Kind::Start;
      m.item_count = static_cast<std::uint32_t>(be(head, 4));
      m.seqno = be(head + 4, 8);
      auto compression = static_cast<std::uint8_t>(head[12]);
      if (compression == 1) {
        // The writer never compresses: such a journal comes from elsewhere.
        return std::unexpected(
            sedgeline::coding::DecodeError::invalid_tag("CompressionType", compression));
      }
      if (compression != 0 || head[13] != 0) return std::nullopt;
      break;
    }
    case marker::ITEM: {
      TUNDLE_NEED(2);
      m.kind = Marker::Kind::Item;
      auto value_type = static_cast<std::uint8_t>(head[0]);
      if (value_type > 2) return std::nullopt;
      std::size_t name_len = static_cast<std::uint8_t>(head[1]);
      // Items of a batch mostly name the partition of the item before: they share its bytes.
      std::optional<brindle::Slice> name;
      if (name_len > 0 && name_len == last_name_.size() && name_len <= buffered_ - consumed_ &&
          std::string_view(buffer_).substr(consumed_, name_len) == last_name_.view()) {
        consumed_ += name_len;
        name = last_name_;
      } else {
        TUNDLE_TRY(read, read_slice(name_len));
        if (!read || !fsio::utf8::is_valid(read->view())) return std::nullopt;
        name = std::move(read);
        last_name_ = *name;
      }
      TUNDLE_NEED(2);
      std::size_t key_len = be(head, 2);
      if (key_len == 0) return std::nullopt;
      TUNDLE_TRY(key, read_slice(key_len));
      if (!key) return std::nullopt;
      TUNDLE_NEED(4);
      std::size_t value_len = be(head, 4);
      TUNDLE_TRY(value, read_slice(value_len));
      if (!value) return std::nullopt;
      m.item = batch::item::Item{std::move(*name), std::move(*key), std::move(*value),
                                 static_cast<sedgeline::ValueType>(value_type)};
      break;
    }
    case marker::END: {
      TUNDLE_NEED(12);
      m.kind = Marker::Kind::End;
      m.checksum = be(head, 8);
      if (std::memcmp(head + 8, version::MAGIC, sizeof version::MAGIC) != 0 ||
          static_cast<std::uint8_t>(head[11]) != 2) {
        return std::nullopt;
      }
      break;
    }
    default:
      return std::nullopt;
  }
#undef TUNDLE_NEED
  last_marker_end_ = position();
  return m;
}

Result<void> JournalReader::cut(std::uint64_t length) {
  TUNDLE_CHECK(fsio::truncate_file(*files_, path_, length));
  file_size_ = std::min(file_size_, length);
  return {};
}

Result<std::optional<batch::Batch>> JournalBatchReader::stop() {
  done_ = true;
  batch_open_ = false;
  batch_.items.clear();
  if (reader_.file_size() != last_valid_end_) TUNDLE_CHECK(reader_.cut(last_valid_end_));
  return std::nullopt;
}

Result<std::optional<batch::Batch>> JournalBatchReader::next() {
  using Kind = Marker::Kind;
  while (!done_) {
    TUNDLE_TRY(marker, reader_.next());
    if (!marker) return stop();
    switch (marker->kind) {
      case Kind::Start:
        if (batch_open_) return stop();
        batch_open_ = true;
        items_expected_ = marker->item_count;
        batch_ = batch::Batch{marker->seqno, {}};
        break;
      case Kind::Item:
        if (!batch_open_) return stop();
        if (batch_.items.size() == items_expected_) {
          return std::unexpected(error::RecoveryError::TooManyItems);
        }
        batch_.items.push_back(std::move(marker->item));
        break;
      case Kind::End: {
        if (!batch_open_) return stop();
        if (batch_.items.size() < items_expected_) {
          return std::unexpected(error::RecoveryError::InsufficientLength);
        }
        XXH3_state_t state;
        XXH3_INITSTATE(&state);
        XXH3_64bits_reset(&state);
        for (const auto& item : batch_.items) {
          item_head_.clear();
          marker::encode_item_head(item_head_, item);
          XXH3_64bits_update(&state, item_head_.data(), item_head_.size());
          XXH3_64bits_update(&state, item.value.data(), item.value.size());
        }
        if (XXH3_64bits_digest(&state) != marker->checksum) {
          // A final batch of the newest journal with nothing readable behind it is a write
          // that the crash tore (parts of it never reached the disk).
          if (is_last_) {
            TUNDLE_TRY(after, reader_.next());
            if (!after) return stop();
          }
          return std::unexpected(error::RecoveryError::ChecksumMismatch);
        }
        batch_open_ = false;
        last_valid_end_ = reader_.last_marker_end();
        return std::move(batch_);
      }
    }
  }
  return std::nullopt;
}

}  // namespace tundle::journal::reader
