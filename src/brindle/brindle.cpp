/*
 * Opens a value log by recovering or creating its folder, reads blobs out of it, and hands out the
 * writers that add segments. The marker file alone decides between the two ways of opening, and
 * both finish in `make`, which builds the state that copies share. A read tries the blob cache,
 * then asks the manifest for the segment, then uses a kept-open or newly opened file, and caches
 * the value it finds. What a writer produced becomes readable once `register_writer` has passed it
 * to the manifest.
 */
#include "brindle/brindle.h"

#include <algorithm>

#include "brindle/fatal.h"
#include "brindle/segment/reader.h"
#include "brindle/version.h"
#include "fsio/whole_file.h"

namespace brindle::brindle {

namespace fs = std::filesystem;

// Unique within the process only, starting again from 0 in the next one. That is enough to keep
// logs apart in a shared blob cache, which lives no longer than the process.
std::uint64_t get_next_vlog_id() {
  static std::atomic<std::uint64_t> VLOG_ID_COUNTER{0};
  return VLOG_ID_COUNTER.fetch_add(1);
}

ValueLog ValueLog::make(const fs::path& folder, Config config, manifest::SegmentManifest manifest,
                        std::uint64_t next_segment_id) {
  // `get_with_prefetch` dereferences the cache without a null check, so a log must not be built
  // without one.
  if (config.blob_cache == nullptr) {
    config.blob_cache = blob_cache::BlobCache::with_capacity_bytes(16 * 1024 * 1024);
  }
  // Shared with the writers `get_writer` creates, so that they all draw segment ids from one
  // counter.
  auto ids = std::make_shared<std::atomic<std::uint64_t>>(next_segment_id);
  return ValueLog(std::make_shared<Inner>(get_next_vlog_id(), folder, std::move(config),
                                          std::move(manifest), std::move(ids)));
}

Result<ValueLog> ValueLog::open(const fs::path& folder, Config config) {
  if (config.file_system == nullptr) config.file_system = fsio::os();
  // `config` is moved into the call below, so the file system needed for the removal is kept here.
  std::shared_ptr<fsio::FileSystem> files = config.file_system;
  fsio::Leftovers leftovers;
  auto log = open(folder, std::move(config), leftovers);
  if (!log) return log;
  // A removal that fails makes the whole open fail, even though the log itself has opened.
  if (auto r = leftovers.remove(*files); !r) return error::io_failure(r.error());
  return log;
}

Result<ValueLog> ValueLog::open(const fs::path& folder, Config config, fsio::Leftovers& leftovers) {
  if (config.file_system == nullptr) config.file_system = fsio::os();
  std::error_code ec;
  // This path is kept for the log's lifetime; made absolute, it still names the same folder after
  // the process changes its working directory.
  fs::path path = fs::absolute(folder, ec);
  if (ec)
    return error::io_failure(IoError::from_errno(ec.value(), "make absolute " + folder.string()));
  auto exists = config.file_system->exists(path / MARKER_FILE);
  if (!exists) return error::io_failure(exists.error());
  if (*exists) return recover(path, std::move(config), leftovers);
  return create(path, std::move(config));
}

// The manifest goes before the marker: a marker always finds a complete value log. The marker's
// folder and its parent are synced so that the whole layout survives a crash.
Result<ValueLog> ValueLog::create(const fs::path& folder, Config config) {
  fsio::FileSystem& files = *config.file_system;
  if (auto r = files.create_dir_all(folder); !r) return error::io_failure(r.error());
  auto exists = files.exists(folder / MARKER_FILE);
  if (!exists) return error::io_failure(exists.error());
  // `open` has just found no marker, so one here appeared in between; going on would replace the
  // manifest of an existing log.
  if (*exists) fatal("assertion failed: !marker_path.try_exists()?");
  const fs::path segments = folder / manifest::SEGMENTS_FOLDER;
  if (auto r = files.create_dir_all(segments); !r) return error::io_failure(r.error());
  if (auto r = files.sync_dir(segments); !r) return error::io_failure(r.error());

  auto manifest = manifest::SegmentManifest::create_new(config.file_system, folder);
  if (!manifest) return std::unexpected(manifest.error());
  std::string marker;
  version::write_file_header(marker);
  if (auto r = fsio::replace_file(files, folder / MARKER_FILE, marker); !r) {
    return error::io_failure(r.error());
  }
  if (folder.has_parent_path()) {
    if (auto r = files.sync_dir(folder.parent_path()); !r) return error::io_failure(r.error());
  }
  return make(folder, std::move(config), std::move(*manifest), 0);
}

Result<ValueLog> ValueLog::recover(const fs::path& folder, Config config,
                                   fsio::Leftovers& leftovers) {
  auto marker = config.file_system->read_file(folder / MARKER_FILE);
  if (!marker) return error::in_file<ValueLog>(error::io_failure(marker.error()), MARKER_FILE);
  if (!version::is_supported(*marker)) {
    auto e = error::Error::of_kind(error::Error::Kind::InvalidVersion, MARKER_FILE);
    // The version is the fourth byte of the marker. A shorter marker yields the error without a
    // version.
    if (marker->size() >= 4) e.version = static_cast<std::uint8_t>((*marker)[3]);
    return std::unexpected(std::move(e));
  }
  std::uint64_t highest_unlisted = 0;
  auto manifest =
      manifest::SegmentManifest::recover(config.file_system, folder, leftovers, highest_unlisted);
  if (!manifest) return std::unexpected(manifest.error());
  auto ids = manifest->list_segment_ids();
  // Relies on the ids being in ascending order. Unlisted segments count too, because their files
  // are still there until the leftovers are removed: with 2 and 5 listed and 7 unlisted, the next
  // id is 8, not 6, so no new segment can take the name of a file due for deletion.
  std::uint64_t next = std::max(ids.empty() ? 0 : ids.back(), highest_unlisted) + 1;
  return make(folder, std::move(config), std::move(*manifest), next);
}

Result<std::optional<Slice>> ValueLog::get_with_prefetch(const handle::ValueHandle& handle,
                                                         std::uint64_t max_size) const {
  blob_cache::BlobCache& cache = *inner_->config.blob_cache;
  if (auto hit = cache.get(inner_->id, handle)) return std::move(*hit);
  auto segment = inner_->manifest.get_segment(handle.segment_id);
  if (segment == nullptr) return std::nullopt;

  std::shared_ptr<fsio::ReadFile> file;
  // Lookup and insert are separate steps, so two threads that miss together may both open the
  // file; each then reads through its own.
  if (auto open = inner_->open_files.get(handle.segment_id)) {
    file = std::move(*open);
  } else {
    auto opened = inner_->config.file_system->open_mapped(segment->path);
    if (!opened) return error::io_failure(opened.error());
    file = std::move(*opened);
    // A mapped file holds no descriptor; one read through descriptors counts for many, so that
    // at most OPEN_UNMAPPED_FILES of those stay open.
    bool mapped = !file->whole().empty();
    // An unmapped file weighs 1024 / 16 = 64, so sixteen of them use up the budget that would hold
    // 1024 mapped ones.
    inner_->open_files.insert(handle.segment_id, file,
                              mapped ? 1 : OPEN_SEGMENT_FILES / OPEN_UNMAPPED_FILES);
  }
  auto blob = error::in_file(
      segment::reader::read_blob(*file, handle.offset, segment->metadata_offset,
                                 inner_->config.compression.get(), max_size),
      std::string(manifest::SEGMENTS_FOLDER) + "/" + std::to_string(handle.segment_id));
  if (!blob) return std::unexpected(blob.error());
  if (!*blob) return std::nullopt;
  // The cache takes its copy before the next line moves the value out.
  cache.insert(inner_->id, handle, (*blob)->value);
  return std::move((*blob)->value);
}

Result<segment::multi_writer::MultiWriter> ValueLog::get_writer(
    std::atomic<std::uint64_t>* progress) const {
  return segment::multi_writer::MultiWriter::create(
      inner_->config.file_system, inner_->path / manifest::SEGMENTS_FOLDER, inner_->id_generator,
      inner_->config.segment_size_bytes, inner_->config.compression, progress);
}

Result<void> ValueLog::register_writer(segment::multi_writer::MultiWriter writer) const {
  std::lock_guard guard(inner_->rollover_guard);
  auto& writers = writer.writers();
  // An empty last writer is not flushed but still goes to the manifest with the others.
  if (!writers.empty() && writers.back().item_count() > 0) {
    if (auto r = writers.back().flush(); !r) {
      // Returning before the manifest is touched keeps these segments invisible to readers.
      std::move(writer).discard();
      return r;
    }
  }
  return inner_->manifest.register_writers(writers);
}

}  // namespace brindle::brindle
