/*
 * Splits one stream of entries over several segment writers, with one open at a time. Each write
 * may first rotate to a new writer; finished outputs leave their trailers in results_, which
 * finish() hands over and discard() uses to find the files to delete.
 */
#include "sedgeline/segment/multi_writer.h"

namespace sedgeline::segment::multi_writer {

namespace {
Result<writer::Writer> writer_with_id(writer::Options options,
                                      std::atomic<std::uint64_t>& counter) {
  options.segment_id = counter.fetch_add(1);
  return writer::Writer::create(std::move(options));
}

// Finishes an output; a file that could not be finished is removed.
Result<std::optional<trailer::SegmentFileTrailer>> finish_output(writer::Writer w) {
  // Path and file system are copied out first because finish() consumes the writer.
  std::filesystem::path path = w.options().folder / std::to_string(w.options().segment_id);
  std::shared_ptr<fsio::FileSystem> files = w.options().files;
  auto trailer = std::move(w).finish();
  if (!trailer) (void)files->remove(path);
  return trailer;
}
}  // namespace

Result<MultiWriter> MultiWriter::create(
    std::shared_ptr<std::atomic<std::uint64_t>> segment_id_counter, std::uint64_t target_size,
    writer::Options options) {
  SEDGELINE_TRY(first, writer_with_id(options, *segment_id_counter));
  return MultiWriter(std::move(segment_id_counter), target_size, std::move(options),
                     std::move(first));
}

Result<writer::Writer> MultiWriter::new_writer() {
  SEDGELINE_TRY(w, writer_with_id(options_, *counter_));
  // Settings made after creation are not in options_, so every later writer needs them applied
  // again.
  w.use_compression(compression_);
  w.use_bloom_policy(bloom_policy_);
  return w;
}

void MultiWriter::use_compression(CompressionType c) {
  compression_ = c;
  current_->use_compression(c);
}

void MultiWriter::use_bloom_policy(writer::BloomConstructionPolicy p) {
  bloom_policy_ = p;
  current_->use_bloom_policy(p);
}

Result<void> MultiWriter::rotate() {
  // The next writer is created first: if that fails, the current one stays in place and full_
  // stays set.
  SEDGELINE_TRY(next, new_writer());
  writer::Writer previous = std::move(*current_);
  current_.emplace(std::move(next));
  full_ = false;
  SEDGELINE_TRY(trailer, finish_output(std::move(previous)));
  if (trailer) results_.push_back(std::move(*trailer));
  return {};
}

Result<void> MultiWriter::write(const InternalValue& entry) {
  // If k5 fills the output, further versions of k5 still go there and k6 rotates. Waiting for a
  // new key also means that a stream ending at the target opens no extra writer.
  if (full_ && entry.key.user_key.view() != last_key_.view()) SEDGELINE_CHECK(rotate());
  SEDGELINE_CHECK(current_->write(entry));
  last_key_ = entry.key.user_key;
  if (current_->counters().file_pos >= target_size_) full_ = true;
  return {};
}

Result<std::vector<trailer::SegmentFileTrailer>> MultiWriter::finish() && {
  writer::Writer last = std::move(*current_);
  // Emptied before finishing can fail, so that a later discard() skips the moved-from writer and
  // still removes the earlier outputs.
  current_.reset();
  SEDGELINE_TRY(trailer, finish_output(std::move(last)));
  if (trailer) results_.push_back(std::move(*trailer));
  return std::move(results_);
}

void MultiWriter::discard() && {
  if (current_) std::move(*current_).discard();
  current_.reset();
  for (const auto& r : results_) {
    (void)options_.files->remove(options_.folder / std::to_string(r.metadata.id));
  }
  results_.clear();
}

}  // namespace sedgeline::segment::multi_writer
