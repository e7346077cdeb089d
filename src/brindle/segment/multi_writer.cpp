/*
 * Spreads a stream of blobs over successive segment files. Creation opens the first file at once,
 * so there is a current writer from the start, and the last writer in the list is the one written
 * to. A caller must take the next handle before writing the blob, since a write may move on to
 * another file.
 */
#include "brindle/segment/multi_writer.h"

namespace brindle::segment::multi_writer {

Result<MultiWriter> MultiWriter::create(std::shared_ptr<fsio::FileSystem> files,
                                        std::filesystem::path folder,
                                        std::shared_ptr<std::atomic<std::uint64_t>> id_generator,
                                        std::uint64_t target_size,
                                        std::shared_ptr<const compression::Compressor> compression,
                                        std::atomic<std::uint64_t>* progress) {
  MultiWriter w(std::move(files), std::move(folder), std::move(id_generator), target_size,
                std::move(compression), progress);
  if (auto r = w.start_file(); !r) return std::unexpected(r.error());
  return w;
}

Result<void> MultiWriter::start_file() {
  // The atomic increment gives each user of the shared generator a different id; an id is used up
  // even if creating its file fails.
  std::uint64_t id = id_generator_->fetch_add(1);
  auto w = writer::Writer::create(*files_, folder_ / std::to_string(id), id);
  if (!w) return std::unexpected(w.error());
  w->use_compression(compression_);
  w->count_synced(progress_);
  writers_.push_back(std::move(*w));
  return {};
}

Result<void> MultiWriter::write(std::string_view key, std::string_view value) {
  writer::Writer& current = writers_.back();
  if (auto r = current.write(key, value); !r) return r;
  if (current.offset() < target_size_) return {};
  if (auto r = current.flush(); !r) return r;
  // Adding a writer may relocate the vector's elements, so `current` must not be used after this
  // call.
  return start_file();
}

void MultiWriter::discard() && {
  for (auto& w : writers_) {
    w.close();
    (void)files_->remove(w.path());
  }
  writers_.clear();
}

}  // namespace brindle::segment::multi_writer
