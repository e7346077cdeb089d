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
  bool compressed = false;       // Start: its compression field names a compression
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
  // The same file opened once more, read from its start.
  Result<JournalReader> open_again() const { return open(*files_, path_); }

  // The next marker; absent when the file ends inside or before one, or when its bytes are not
  // a marker the writer makes (the torn or damaged tail).
  Result<std::optional<Marker>> next();
  // Whether the last absent marker was where the journal's bytes end: the file ends, or the zeros
  // of its reserved space begin, right where a marker would start.
  bool at_end() const { return at_end_; }
  // Reads on from `offset`, which counts as the end of the last marker.
  void seek(std::uint64_t offset);

  // The first offset from `from` on whose bytes could open a batch: a Start tag, no compression
  // and a marker tag after it, with room for an End behind it. Absent when there is none.
  fsio::IoResult<std::optional<std::uint64_t>> find_batch_opening(std::uint64_t from);
  // Where the bytes from `from` on end once the zeros behind them are left out: `from` when they
  // are all zeros.
  fsio::IoResult<std::uint64_t> data_end(std::uint64_t from);

  // Where the last completely decoded marker ends, and where reading stands.
  std::uint64_t last_marker_end() const { return last_marker_end_; }
  std::uint64_t position() const { return file_offset_ - (buffered_ - consumed_); }
  std::uint64_t file_size() const { return file_size_; }
  // Truncates the file to `length` and syncs it.
  Result<void> cut(std::uint64_t length);

 private:
  JournalReader(fsio::FileSystem& files, std::unique_ptr<fsio::ReadFile> file,
                std::filesystem::path path, std::uint64_t size)
      : files_(&files), file_(std::move(file)), path_(std::move(path)), file_size_(size) {}
  // False when the file ends first.
  fsio::IoResult<bool> read_exact(char* out, std::size_t n);
  fsio::IoResult<std::optional<brindle::Slice>> read_slice(std::size_t n);

  fsio::FileSystem* files_;
  std::unique_ptr<fsio::ReadFile> file_;
  std::filesystem::path path_;
  std::uint64_t file_size_;
  std::uint64_t file_offset_ = 0;  // where the next read from the file starts
  std::uint64_t last_marker_end_ = 0;
  bool at_end_ = false;
  std::string buffer_ = std::string(BUFFER_SIZE, '\0');
  std::size_t buffered_ = 0;
  std::size_t consumed_ = 0;
  brindle::Slice last_name_;  // the partition name of the last item read
};

// Yields the complete, verified batches of a journal, in order. Where reading stops, what lies
// behind the stop decides. A batch that verifies anywhere behind it (with a seqno above the last
// one read) means the bytes at the stop were damaged, even where they look like the zeros that
// end a journal: the reader fails, naming their offset, and cuts nothing. With nothing valid
// behind it, the end of the file or those zeros are the journal's end; other bytes are, in the
// newest journal (`is_last`), a write that a crash tore, and in an older one, which was synced
// whole before it was sealed, damage all the same. Either end is cut back to the last verified
// batch; a cut that takes away more than zeros is told (tail_cut), for the user to hear of it.
// How much was lost a cut cannot tell: a journal cut short from outside looks like one whose last
// write was torn, and what was written after the cut bytes is not in the file at all. A batch
// that is whole in form but holds more or fewer items than it announced, or a seqno not above
// that of the batch before it, is never a torn write: it is damage wherever it lies.
class JournalBatchReader {
 public:
  JournalBatchReader(JournalReader reader, bool is_last)
      : reader_(std::move(reader)), is_last_(is_last) {}

  Result<std::optional<batch::Batch>> next();

  // The end of the last verified batch (0 before the first).
  std::uint64_t last_valid_end() const { return last_valid_end_; }
  // Set once reading has cut away bytes that were not all zeros (the zeros of the journal's
  // reserved space are no loss): where the journal now ends, the end of its last verified batch.
  std::optional<std::uint64_t> tail_cut() const { return tail_cut_; }

 private:
  // Why reading a batch gave none.
  struct Stop {
    enum class Kind : std::uint8_t { End, Damaged, Compressed };
    Kind kind = Kind::End;
    error::RecoveryError reason = error::RecoveryError::InvalidMarker;  // Damaged
  };
  // Reads the batch that starts where `reader` stands into `out`; absent when it is whole and
  // verified, otherwise why there is none there.
  Result<std::optional<Stop>> read_batch(JournalReader& reader, batch::Batch& out);
  Result<std::optional<batch::Batch>> stop(Stop why);
  // Whether a batch that verifies starts anywhere behind `from`.
  Result<bool> batch_behind(std::uint64_t from);

  JournalReader reader_;
  bool is_last_;
  bool done_ = false;
  std::optional<sedgeline::SeqNo> last_seqno_;
  std::uint64_t last_valid_end_ = 0;
  std::optional<std::uint64_t> tail_cut_;
  std::string item_head_;  // reused for every checksum
};

}  // namespace tundle::journal::reader
