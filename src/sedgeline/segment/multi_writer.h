#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sedgeline/segment/writer.h"

namespace sedgeline::segment::multi_writer {

// Writes a merge's output as segments of about `target_size` bytes of data blocks each, taking
// their ids from the tree's counter. An output is closed at the first key boundary after its
// data region reached the target, so that all versions of a key land in one segment: outputs of
// one merge are disjoint, and the newest version of a key is never split from older ones.
class MultiWriter {
 public:
  // `options.segment_id` is ignored: every output takes a fresh id.
  static Result<MultiWriter> create(std::shared_ptr<std::atomic<std::uint64_t>> segment_id_counter,
                                    std::uint64_t target_size, writer::Options options);

  void use_compression(CompressionType c);
  void use_bloom_policy(writer::BloomConstructionPolicy p);

  Result<void> write(const InternalValue &entry);
  // The trailers of every output, in order of creation; an output without entries has none.
  Result<std::vector<trailer::SegmentFileTrailer>> finish() &&;
  // Deletes every output file written so far, ignoring failures.
  void discard() &&;

 private:
  MultiWriter(std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t target_size,
              writer::Options options, writer::Writer first)
      : counter_(std::move(counter)),
        target_size_(target_size),
        options_(std::move(options)),
        current_(std::move(first)) {}
  Result<writer::Writer> new_writer();
  Result<void> rotate();

  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::uint64_t target_size_;
  writer::Options options_;
  CompressionType compression_ = CompressionType::None;
  writer::BloomConstructionPolicy bloom_policy_;
  std::optional<writer::Writer> current_;
  std::vector<trailer::SegmentFileTrailer> results_;
  brindle::Slice last_key_;
  bool full_ = false;  // the current output reached the target
};

}  // namespace sedgeline::segment::multi_writer
