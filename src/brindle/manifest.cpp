/*
 * Keeps the set of live segments in memory in step with the manifest file on disk. Creation writes
 * an empty list, recovery reads a list back and opens the files it names, and registration extends
 * it. The copies of a manifest share one map under a reader-writer lock, which registration holds
 * exclusively through its disk writes, so lookups wait for it. Lookups hand out shared pointers,
 * so a segment obtained earlier outlives a replacement of the map.
 */
#include "brindle/manifest.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "brindle/coding.h"
#include "fsio/whole_file.h"

namespace brindle::manifest {

namespace fs = std::filesystem;

std::string encode_ids(std::span<const std::uint64_t> ids) {
  std::string out;
  coding::put_u64(out, ids.size());
  for (std::uint64_t id : ids) coding::put_u64(out, id);
  return out;
}

Result<std::vector<std::uint64_t>> decode_ids(std::string_view bytes) {
  if (bytes.size() < 8) return error::io_failure(IoError::eof());
  std::uint64_t count = coding::get_be(bytes, 8);
  // Dividing the bytes left, instead of multiplying `count` by 8, cannot overflow. With 24 bytes,
  // (24 - 8) / 8 = 2 ids fit, so a count of 3 is refused.
  if (count > (bytes.size() - 8) / 8) return error::io_failure(IoError::eof());
  std::vector<std::uint64_t> ids;
  ids.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i)
    ids.push_back(coding::get_be(bytes.substr(8 + 8 * i), 8));
  return ids;
}

Result<void> SegmentManifest::write_to_disk(fsio::FileSystem& files, const fs::path& path,
                                            std::span<const std::uint64_t> ids) {
  if (auto r = fsio::replace_file(files, path, encode_ids(ids)); !r) {
    return error::io_failure(r.error());
  }
  return {};
}

Result<SegmentManifest> SegmentManifest::create_new(std::shared_ptr<fsio::FileSystem> files,
                                                    const fs::path& folder) {
  auto inner = std::make_shared<Inner>();
  inner->files = std::move(files);
  inner->path = folder / MANIFEST_FILE;
  inner->segments_folder = folder / SEGMENTS_FOLDER;
  if (auto r = write_to_disk(*inner->files, inner->path, {}); !r) return std::unexpected(r.error());
  return SegmentManifest(std::move(inner));
}

Result<SegmentManifest> SegmentManifest::recover(std::shared_ptr<fsio::FileSystem> shared,
                                                 const fs::path& folder, fsio::Leftovers& leftovers,
                                                 std::uint64_t& highest_unlisted) {
  // Bound before `shared` is moved from; `inner` then owns the file system, so the reference stays
  // valid.
  fsio::FileSystem& files = *shared;
  auto inner = std::make_shared<Inner>();
  inner->files = std::move(shared);
  inner->path = folder / MANIFEST_FILE;
  inner->segments_folder = folder / SEGMENTS_FOLDER;

  auto bytes = files.read_file(inner->path);
  if (!bytes)
    return error::in_file<SegmentManifest>(error::io_failure(bytes.error()), MANIFEST_FILE);
  auto ids = error::in_file(decode_ids(*bytes), MANIFEST_FILE);
  if (!ids) return std::unexpected(ids.error());
  std::set<std::uint64_t> listed(ids->begin(), ids->end());

  auto entries = files.list_dir(inner->segments_folder);
  if (!entries) return error::io_failure(entries.error());

  // An id listed twice is opened twice and ends up as one map entry.
  for (std::uint64_t id : *ids) {
    auto segment = error::in_file(
        segment::Segment::recover(files, id, inner->segments_folder / std::to_string(id)),
        std::string(SEGMENTS_FOLDER) + "/" + std::to_string(id));
    if (!segment) return std::unexpected(segment.error());
    inner->segments[id] = std::make_shared<const segment::Segment>(std::move(*segment));
  }

  // Only once every listed file has opened: a list that names a file that is not there is no
  // reason to delete the ones it does not name.
  for (const auto& entry : *entries) {
    auto id = fsio::parse_decimal_id(entry.name);
    // Names that are not decimal ids are left alone. With 3 and 5 listed and 3, 5 and 7 in the
    // folder, only 7 goes to `leftovers`, and `highest_unlisted` becomes at least 7.
    if (!id || listed.contains(*id)) continue;
    highest_unlisted = std::max(highest_unlisted, *id);
    leftovers.add(inner->segments_folder / entry.name, folder, entry.is_dir);
  }
  return SegmentManifest(std::move(inner));
}

Result<void> SegmentManifest::register_writers(
    std::vector<segment::writer::Writer>& writers) const {
  fsio::FileSystem& files = *inner_->files;
  std::unique_lock lock(inner_->lock);
  // The changes go into a copy, so the early returns below leave the live map untouched.
  Map next = inner_->segments;
  bool added = false;
  for (auto& w : writers) {
    if (w.item_count() == 0) {
      // A failed removal does no harm to the list: the id is not added to it, and a later recovery
      // collects the file as a leftover.
      w.close();
      (void)files.remove(w.path());
      continue;
    }
    // The writer's offset becomes the segment's `metadata_offset`, the end of its blob records.
    next[w.segment_id()] = std::make_shared<const segment::Segment>(
        segment::Segment{w.segment_id(), w.path(), w.metadata(), w.offset()});
    added = true;
  }
  // The files are synced already; their names must be durable before the manifest lists them.
  if (added) {
    if (auto r = files.sync_dir(inner_->segments_folder); !r) return error::io_failure(r.error());
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(next.size());
  for (const auto& [id, segment] : next) ids.push_back(id);
  // Runs even when no segment was added, and then writes the same ids again. The ids are in
  // ascending order because the map is.
  if (auto r = write_to_disk(files, inner_->path, ids); !r) return r;
  inner_->segments = std::move(next);
  return {};
}

std::shared_ptr<const segment::Segment> SegmentManifest::get_segment(std::uint64_t id) const {
  std::shared_lock lock(inner_->lock);
  auto it = inner_->segments.find(id);
  // An unknown id gives null, which the caller must check for.
  return it == inner_->segments.end() ? nullptr : it->second;
}

std::vector<std::uint64_t> SegmentManifest::list_segment_ids() const {
  std::shared_lock lock(inner_->lock);
  std::vector<std::uint64_t> ids;
  ids.reserve(inner_->segments.size());
  for (const auto& [id, segment] : inner_->segments) ids.push_back(id);
  return ids;
}

}  // namespace brindle::manifest
