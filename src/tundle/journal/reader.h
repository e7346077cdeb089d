#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "fsio/file_system.h"
#include "tundle/batch/batch.h"
#include "tundle/error.h"

namespace tundle::journal::reader {

// One completely decoded marker.
struct Marker {
  enum class Kind : std::uint8_t { Start, Item, End };
  Kind kind = Kind::Start;
  std::uint32_t item_count = 0;  // Start
  sedgeline::SeqNo seqno = 0;    // Start
  std::uint64_t checksum = 0;    // End
  batch::item::Item item;        // Item
};

// Reads the markers of a journal file through a read buffer. Lengths are checked against what is
// left of the file before anything is allocated for them.
class JournalReader {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;

  // Opens the file; a torn tail is cut off through `files` too.
  static Result<JournalReader> open(fsio::FileSystem& files, const std::filesystem::path& path);

  // The next marker; absent when the file ends inside or before one, or when its bytes are not
  // a marker the writer makes (the torn or damaged tail).
  Result<std::optional<Marker>> next();

  // Where the last completely decoded marker ends.
  std::uint64_t last_marker_end() const { return last_marker_end_; }
  std::uint64_t file_size() const { return file_size_; }
  // Truncates the file to `length` and syncs it.
  Result<void> cut(std::uint64_t length);

 private:
  JournalReader(fsio::FileSystem& files, std::unique_ptr<fsio::ReadFile> file,
                std::filesystem::path path, std::uint64_t size)
      : files_(&files), file_(std::move(file)), path_(std::move(path)), file_size_(size) {}
  std::uint64_t position() const { return file_offset_ - (buffered_ - consumed_); }
  // False when the file ends first.
  fsio::IoResult<bool> read_exact(char* out, std::size_t n);
  fsio::IoResult<std::optional<brindle::Slice>> read_slice(std::size_t n);

  fsio::FileSystem* files_;
  std::unique_ptr<fsio::ReadFile> file_;
  std::filesystem::path path_;
  std::uint64_t file_size_;
  std::uint64_t file_offset_ = 0;  // where the next read from the file starts
  std::uint64_t last_marker_end_ = 0;
  std::string buffer_ = std::string(BUFFER_SIZE, '\0');
  std::size_t buffered_ = 0;
  std::size_t consumed_ = 0;
  brindle::Slice last_name_;  // the partition name of the last item read
};

// Yields the complete, verified batches of a journal and cuts the file back to the end of the
// last one when what follows is torn. `is_last` marks the newest journal: there a final batch
// whose checksum fails with nothing readable after it is a torn write too.
class JournalBatchReader {
 public:
  JournalBatchReader(JournalReader reader, bool is_last)
      : reader_(std::move(reader)), is_last_(is_last) {}

  Result<std::optional<batch::Batch>> next();

  // The end of the last verified batch (0 before the first).
  std::uint64_t last_valid_end() const { return last_valid_end_; }

 private:
  Result<std::optional<batch::Batch>> stop();

  JournalReader reader_;
  bool is_last_;
  bool done_ = false;
  bool batch_open_ = false;
  std::uint32_t items_expected_ = 0;
  batch::Batch batch_;
  std::uint64_t last_valid_end_ = 0;
  std::string item_head_;  // reused for every checksum
};

}  // namespace tundle::journal::reader
