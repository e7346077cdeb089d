/*
 * Tracks the levels of a tree in memory and mirrors their segment ids in one file. A change is
 * applied to copies of the levels, written to disk, and swapped in after the write succeeds. If
 * the write fails with an uncertain outcome, the manifest stores the cause, refuses further
 * changes and remembers the ids of the new list. Hiding segments is separate: it touches a set in
 * memory and filters the resolved view, not the file.
 */
#include "sedgeline/level_manifest/level_manifest.h"

#include <algorithm>
#include <unordered_map>

#include "fsio/whole_file.h"
#include "sedgeline/fatal.h"

namespace sedgeline::level_manifest {

coding::DecodeResult<LevelIds> decode_levels(std::string_view bytes) {
  coding::ByteReader r(bytes);
  SEDGELINE_TRY(magic_ok, r.magic());
  if (!magic_ok) return std::unexpected(coding::DecodeError::invalid_header("LevelManifest"));
  SEDGELINE_TRY(level_count, r.u8());
  LevelIds levels(level_count);
  for (auto& ids : levels) {
    SEDGELINE_TRY(count, r.u32());
    // Checked before reserve, so a corrupt count cannot request a huge allocation. The product
    // needs 64 bits: a count of 0x20000000 times 8 is 2^32, which would wrap to 0 in 32 bits and
    // pass.
    if (static_cast<std::uint64_t>(count) * 8 > r.remaining()) {
      return std::unexpected(coding::DecodeError::eof());
    }
    ids.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      SEDGELINE_TRY(id, r.u64());
      ids.push_back(id);
    }
  }
  return levels;
}

// After the four magic bytes and a level count byte, each level takes a u32 count and 8 bytes per
// id. Three levels with one segment in total make 5 + 12 + 8 = 25 bytes.
std::string encode_levels(std::span<const std::shared_ptr<level::Level>> levels) {
  std::string out;
  coding::ByteWriter w(out);
  w.magic();
  w.u8(static_cast<std::uint8_t>(levels.size()));
  for (const auto& level : levels) {
    w.u32(static_cast<std::uint32_t>(level->segments.size()));
    for (const auto& s : level->segments) w.u64(s.id());
  }
  return out;
}

namespace {
Result<LevelIds> read_levels(fsio::FileSystem& files, const std::filesystem::path& path) {
  SEDGELINE_TRY(bytes, files.read_file(path));
  auto levels = decode_levels(bytes);
  if (!levels) {
    // A cut-off file is an I/O error of the read, as for any short read.
    if (levels.error().kind == coding::DecodeError::Kind::Io) {
      return std::unexpected(error::Error(levels.error().io));
    }
    return std::unexpected(levels.error());
  }
  return std::move(*levels);
}
}  // namespace

Result<void> LevelManifest::write_to_disk(fsio::FileSystem& files,
                                          const std::filesystem::path& path,
                                          std::span<const std::shared_ptr<level::Level>> levels) {
  SEDGELINE_CHECK(fsio::replace_file(files, path, encode_levels(levels)));
  return {};
}

Result<LevelManifest> LevelManifest::create_new(std::shared_ptr<fsio::FileSystem> files,
                                                std::uint8_t level_count,
                                                std::filesystem::path path) {
  if (level_count < 1) fatal("level_count should be >= 1");
  LevelManifest m;
  m.files_ = std::move(files);
  m.path_ = std::move(path);
  for (std::uint8_t i = 0; i < level_count; ++i)
    m.levels_.push_back(std::make_shared<level::Level>());
  // The empty list reaches the disk before the manifest is returned, so a failed write yields no
  // manifest.
  SEDGELINE_CHECK(write_to_disk(*m.files_, m.path_, m.levels_));
  return m;
}

Result<std::vector<std::uint64_t>> LevelManifest::recover_ids(fsio::FileSystem& files,
                                                              const std::filesystem::path& path) {
  SEDGELINE_TRY(levels, read_levels(files, path));
  std::vector<std::uint64_t> ids;
  // Ids come out level by level, in the order the file lists them.
  for (const auto& level : levels) ids.insert(ids.end(), level.begin(), level.end());
  return ids;
}

Result<LevelManifest> LevelManifest::recover(std::shared_ptr<fsio::FileSystem> files,
                                             std::filesystem::path path,
                                             std::vector<segment::Segment> segments) {
  // The read comes before files and path are moved into the manifest below.
  SEDGELINE_TRY(levels, read_levels(*files, path));
  std::unordered_map<std::uint64_t, segment::Segment> by_id;
  for (auto& s : segments) by_id.emplace(s.id(), std::move(s));
  LevelManifest m;
  m.files_ = std::move(files);
  m.path_ = std::move(path);
  for (const auto& ids : levels) {
    auto level = std::make_shared<level::Level>();
    for (std::uint64_t id : ids) {
      auto it = by_id.find(id);
      // A listed id with no matching segment stops the process, while a supplied segment that the
      // file does not list is left out.
      if (it == by_id.end()) fatal("should find segment");
      // The file holds ids alone, so insert rebuilds the level's flag and order from the segments.
      level->insert(it->second);
    }
    m.levels_.push_back(std::move(level));
  }
  m.set_disjoint_flag();
  return m;
}

Result<void> LevelManifest::atomic_change(
    const std::function<void(std::vector<level::Level>&)>& change) {
  // Refused before the callback runs, so it has no side effects either.
  if (unsettled_) return std::unexpected(error::Error(*unsettled_));
  std::vector<level::Level> work;
  work.reserve(levels_.size());
  // Copies the Level objects, not the pointers, so the callback cannot alter a level that a reader
  // still holds.
  for (const auto& l : levels_) work.push_back(*l);
  change(work);
  std::vector<std::shared_ptr<level::Level>> copy;
  copy.reserve(work.size());
  // Fresh objects have a single owner, which sort_levels insists on after the swap.
  for (auto& l : work) copy.push_back(std::make_shared<level::Level>(std::move(l)));
  if (auto written = fsio::replace_file_staged(*files_, path_, encode_levels(copy)); !written) {
    IoError cause = std::move(written.error().error);
    if (written.error().unsettled) {
      cause.message = "replacing " + path_.string() +
                      " left it holding the old list or the new one: " + cause.message;
      unsettled_ = cause;
      // The new list's ids are enough here, as the old list stays in levels_ and may_be_listed
      // looks in both.
      for (const auto& l : copy) {
        for (const auto& s : l->segments) unsettled_ids_.insert(s.id());
      }
    }
    // When the failure is settled, nothing was recorded and the same change can be tried again.
    return std::unexpected(error::Error(std::move(cause)));
  }
  levels_ = std::move(copy);
  // Orders each level by the flag it already carries, which insert and remove keep current.
  sort_levels();
  set_disjoint_flag();
  return {};
}

Result<void> LevelManifest::atomic_swap(std::vector<segment::Segment> segments, std::uint8_t dest,
                                        std::span<const std::uint64_t> ids) {
  // A pure removal never uses dest, so its value is not checked then.
  if (dest >= levels_.size() && !segments.empty()) fatal("destination level should exist");
  return atomic_change([&](std::vector<level::Level>& levels) {
    // Moving the segments out is fine because atomic_change calls the callback at most once.
    // Insertion precedes removal, so an id present in both lists ends up removed.
    for (auto& s : segments) levels[dest].insert(std::move(s));
    for (std::uint64_t id : ids) {
      for (auto& l : levels) l.remove(id);
    }
  });
}

bool LevelManifest::may_be_listed(std::uint64_t id) const {
  if (unsettled_ids_.contains(id)) return true;
  return std::any_of(levels_.begin(), levels_.end(), [&](const auto& l) {
    return std::any_of(l->segments.begin(), l->segments.end(),
                       [&](const auto& s) { return s.id() == id; });
  });
}

void LevelManifest::sort_levels() {
  for (auto& l : levels_) {
    // Sorting happens in place, so a level shared through level() would be reordered under its
    // reader.
    if (l.use_count() != 1) fatal("could not get mutable Arc - this is a bug");
    l->sort();
  }
}

void LevelManifest::set_disjoint_flag() {
  std::vector<KeyRange> ranges;
  for (const auto& l : levels_) {
    // An empty level would aggregate to the range from the empty key to itself, and two of those
    // would overlap and clear the flag.
    if (!l->is_empty()) ranges.push_back(l->aggregate_key_range());
  }
  is_disjoint_ = KeyRange::is_disjoint(std::span<const KeyRange>(ranges));
}

std::map<std::uint64_t, segment::Segment> LevelManifest::get_all_segments() const {
  std::map<std::uint64_t, segment::Segment> out;
  for (const auto& l : levels_) {
    for (const auto& s : l->segments) out.emplace(s.id(), s);
  }
  return out;
}

std::vector<segment::Segment> LevelManifest::all_segments() const {
  std::vector<segment::Segment> out;
  for (const auto& l : levels_) out.insert(out.end(), l->segments.begin(), l->segments.end());
  return out;
}

void LevelManifest::hide_segments(std::span<const std::uint64_t> ids) {
  // Ids are not checked against the levels, and hiding one twice is undone by a single show.
  hidden_set_.insert(ids.begin(), ids.end());
}

void LevelManifest::show_segments(std::span<const std::uint64_t> ids) {
  for (std::uint64_t id : ids) hidden_set_.erase(id);
}

std::vector<level::Level> LevelManifest::resolved_view() const {
  std::vector<level::Level> out;
  out.reserve(levels_.size());
  for (const auto& l : levels_) {
    level::Level copy;
    // Dropping segments keeps the remaining order, so the old flag still describes how the copy is
    // sorted. Recomputing it could mark a newest-first list as sorted by key.
    copy.is_disjoint = l->is_disjoint;
    for (const auto& s : l->segments) {
      if (!hidden_set_.contains(s.id())) copy.segments.push_back(s);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace sedgeline::level_manifest
