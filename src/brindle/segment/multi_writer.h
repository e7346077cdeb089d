#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "brindle/handle.h"
#include "brindle/segment/writer.h"

namespace brindle::segment::multi_writer {

// The writer of one flush: appends blobs to a segment file and starts the next file (with the
// next id) once the current one has reached the target size.
class MultiWriter {
 public:
  // Draws the first segment id and creates its file in `folder`. `progress`, when given, counts
  // the bytes synced of every file (ValueLog::get_writer).
  static Result<MultiWriter> create(std::shared_ptr<fsio::FileSystem> files,
                                    std::filesystem::path folder,
                                    std::shared_ptr<std::atomic<std::uint64_t>> id_generator,
                                    std::uint64_t target_size,
                                    std::shared_ptr<const compression::Compressor> compression,
                                    std::atomic<std::uint64_t>* progress = nullptr);

  // Where the next blob will be stored.
  handle::ValueHandle get_next_value_handle() const {
    const auto& w = writers_.back();
    return {w.segment_id(), w.offset()};
  }

  // Appends one blob, then starts a new file when the current one has reached the target size
  // (so a file may exceed it by one record).
  Result<void> write(std::string_view key, std::string_view value);

  // Gives up the files: closes and deletes them, ignoring failures. For a flush that failed
  // before its writers were handed to the value log: none of its blobs is referenced.
  void discard() &&;

  std::vector<writer::Writer>& writers() { return writers_; }

 private:
  MultiWriter(std::shared_ptr<fsio::FileSystem> files, std::filesystem::path folder,
              std::shared_ptr<std::atomic<std::uint64_t>> id_generator, std::uint64_t target_size,
              std::shared_ptr<const compression::Compressor> compression,
              std::atomic<std::uint64_t>* progress)
      : files_(std::move(files)),
        folder_(std::move(folder)),
        id_generator_(std::move(id_generator)),
        target_size_(target_size),
        compression_(std::move(compression)),
        progress_(progress) {}
  Result<void> start_file();

  std::shared_ptr<fsio::FileSystem> files_;
  std::filesystem::path folder_;
  std::vector<writer::Writer> writers_;
  std::shared_ptr<std::atomic<std::uint64_t>> id_generator_;
  std::uint64_t target_size_;
  std::shared_ptr<const compression::Compressor> compression_;
  std::atomic<std::uint64_t>* progress_;
};

}  // namespace brindle::segment::multi_writer
