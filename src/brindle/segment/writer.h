#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "brindle/compression.h"
#include "brindle/segment/meta.h"
#include "fsio/buffered.h"

namespace brindle::segment::writer {

// Writes are gathered in a buffer of this size.
inline constexpr std::size_t WRITE_BUFFER_SIZE = 8192;

// One value log segment file being written: blob records appended one after the other, then
// the metadata record and the trailer.
class Writer {
 public:
  // Creates (or truncates) the file.
  static Result<Writer> create(fsio::FileSystem& files, std::filesystem::path path,
                               std::uint64_t segment_id);

  void use_compression(std::shared_ptr<const compression::Compressor> c) {
    compression_ = std::move(c);
  }
  // Syncs the file in steps and adds the bytes synced to `*synced` as the disk takes them
  // (fsio::BufferedWriter::count_synced); callers set it right after creation.
  void count_synced(std::atomic<std::uint64_t>* synced) { file_.count_synced(synced); }

  // Appends one blob record. The key must be at most 65535 bytes and the value shorter than
  // 4 GiB: the tree's own limits guarantee both.
  Result<void> write(std::string_view key, std::string_view value);
  // Ends the file: metadata record, trailer, sync. Only for a writer that holds a record.
  Result<void> flush();
  // Closes the file without ending it.
  void close() { (void)file_.close(); }

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t segment_id() const { return segment_id_; }
  // The number of bytes written so far: where the next record goes.
  std::uint64_t offset() const { return offset_; }
  std::uint64_t item_count() const { return item_count_; }
  // The metadata record of what was written.
  meta::Metadata metadata() const;

 private:
  Writer(std::filesystem::path path, std::uint64_t segment_id,
         std::unique_ptr<fsio::WriteFile> file);

  std::filesystem::path path_;
  fsio::BufferedWriter file_;
  std::uint64_t segment_id_;
  std::uint64_t offset_ = 0;
  std::uint64_t item_count_ = 0;
  std::uint64_t compressed_bytes_ = 0;
  std::uint64_t uncompressed_bytes_ = 0;
  std::optional<Slice> first_key_;
  std::optional<Slice> last_key_;
  std::shared_ptr<const compression::Compressor> compression_;
};

}  // namespace brindle::segment::writer
