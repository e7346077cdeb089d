/*
 * Builds a segment file from front to back. Each write appends a framed blob and updates the
 * running totals and key range; flush turns those into the metadata record and adds a trailer that
 * says where that record starts. The offset grows only after a whole record has been handed to the
 * buffered file, so asking for it before a write tells where that record will lie.
 */
#include "brindle/segment/writer.h"

#include <limits>

#include "brindle/coding.h"
#include "brindle/fatal.h"
#include "brindle/segment/reader.h"
#include "brindle/segment/trailer.h"

namespace brindle::segment::writer {

Writer::Writer(std::filesystem::path path, std::uint64_t segment_id,
               std::unique_ptr<fsio::WriteFile> file)
    : path_(std::move(path)), file_(std::move(file), WRITE_BUFFER_SIZE), segment_id_(segment_id) {}

Result<Writer> Writer::create(fsio::FileSystem& files, std::filesystem::path path,
                              std::uint64_t segment_id) {
  auto file = files.create(path, false);
  if (!file) return error::io_failure(file.error());
  return Writer(std::move(path), segment_id, std::move(*file));
}

Result<void> Writer::write(std::string_view key, std::string_view value) {
  if (key.size() > std::numeric_limits<std::uint16_t>::max()) {
    fatal("assertion failed: key.len() <= u16::MAX.into()");
  }
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
    fatal("assertion failed: u32::try_from(value.len()).is_ok()");
  }
  if (!first_key_) first_key_ = Slice::from(key);
  last_key_ = Slice::from(key);
  uncompressed_bytes_ += value.size();

  std::optional<std::string> compressed;
  if (compression_ != nullptr) {
    auto c = compression_->compress(value);
    if (!c) return std::unexpected(c.error());
    compressed = std::move(*c);
  }
  // A compressor may return no string, and then the value is stored as given. The view may point
  // into `compressed`, which has to live until the writes below are done.
  std::string_view stored = compressed ? std::string_view(*compressed) : value;
  // Compression can make a value longer, so the stored size is checked again to fit its four-byte
  // length field.
  if (stored.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(error::Error::of_kind(error::Error::Kind::Compress, "too large"));
  }

  std::string head;
  head.reserve(18);
  head.append(reader::BLOB_MAGIC);
  coding::put_u64(head, reader::blob_checksum(key, stored));
  coding::put_u16(head, static_cast<std::uint16_t>(key.size()));
  // The key lies between the two lengths on disk, so this one cannot go into `head`.
  std::string stored_len;
  coding::put_u32(stored_len, static_cast<std::uint32_t>(stored.size()));
  for (std::string_view part :
       {std::string_view(head), key, std::string_view(stored_len), stored}) {
    if (auto r = file_.write(part); !r) return error::io_failure(r.error());
  }

  offset_ += key.size() + stored.size() + reader::RECORD_OVERHEAD;
  item_count_ += 1;
  compressed_bytes_ += stored.size();
  return {};
}

meta::Metadata Writer::metadata() const {
  return meta::Metadata{item_count_, compressed_bytes_, uncompressed_bytes_,
                        first_key_.value_or(Slice()), last_key_.value_or(Slice())};
}

Result<void> Writer::flush() {
  if (auto r = file_.flush(); !r) return error::io_failure(r.error());
  if (!first_key_ || !last_key_) fatal("should have written at least 1 item");
  std::string tail;
  metadata().encode_into(tail);
  // The tail is not written yet, so the position is still the end of the last record, where the
  // metadata will start: 264 after two records of 132 bytes.
  trailer::SegmentFileTrailer{file_.position()}.encode_into(tail);
  if (auto r = file_.write(tail); !r) return std::unexpected(error::Error::encode(r.error()));
  if (auto r = file_.sync(); !r) return error::io_failure(r.error());
  if (auto r = file_.close(); !r) return error::io_failure(r.error());
  return {};
}

}  // namespace brindle::segment::writer
