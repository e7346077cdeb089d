#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fsio/file_system.h"
#include "sedgeline/level_manifest/level.h"

namespace sedgeline::level_manifest {

// Segment ids per level, as the "levels" file lists them.
using LevelIds = std::vector<std::vector<std::uint64_t>>;

// Decodes a "levels" file. Counts are bounded by the bytes present; bytes after the last level
// are ignored.
coding::DecodeResult<LevelIds> decode_levels(std::string_view bytes);
std::string encode_levels(std::span<const std::shared_ptr<level::Level>> levels);

// Which segments make up a tree and on which level each lies. Levels are shared read-only
// objects: a change builds new ones and swaps them in, so holders of old ones are undisturbed.
// The tree keeps it behind its level-manifest lock.
class LevelManifest {
 public:
  // The "levels" file at `path` is read and written through `files`.
  static Result<LevelManifest> create_new(std::shared_ptr<fsio::FileSystem> files,
                                          std::uint8_t level_count, std::filesystem::path path);
  static Result<std::vector<std::uint64_t>> recover_ids(fsio::FileSystem& files,
                                                        const std::filesystem::path& path);
  static Result<LevelManifest> recover(std::shared_ptr<fsio::FileSystem> files,
                                       std::filesystem::path path,
                                       std::vector<segment::Segment> segments);
  static Result<void> write_to_disk(fsio::FileSystem& files, const std::filesystem::path& path,
                                    std::span<const std::shared_ptr<level::Level>> levels);

  // Adds `segments` to level `dest` and removes `ids` from every level, on disk first. On an
  // error nothing changes in memory.
  Result<void> atomic_swap(std::vector<segment::Segment> segments, std::uint8_t dest,
                           std::span<const std::uint64_t> ids);
  // Applies `change` to a copy of the levels, writes the levels file from the copy and installs
  // it, sorted and with fresh disjoint flags. On an error nothing changes in memory; an error at
  // or after the file's rename leaves the levels unsettled (below).
  Result<void> atomic_change(const std::function<void(std::vector<level::Level>&)>& change);

  // Set, with its cause, once a write of the levels file failed at or after its rename: the file
  // may hold the list before that change or the one after it, now or after a crash, and no later
  // write that works proves which one reached the disk. From then on every change is refused
  // with that cause, so the levels stay as they were before the failed one, and no segment that
  // either list names may be deleted while the tree is open (may_be_listed); the tree's next open
  // reads whichever list the file holds, and finds every segment it names.
  const std::optional<IoError>& unsettled() const { return unsettled_; }
  // Whether a levels file on disk may name segment `id`: the levels hold it, or the list whose
  // write left them unsettled named it.
  bool may_be_listed(std::uint64_t id) const;

  void sort_levels();
  void set_disjoint_flag();
  std::map<std::uint64_t, segment::Segment> get_all_segments() const;
  void hide_segments(std::span<const std::uint64_t> ids);
  void show_segments(std::span<const std::uint64_t> ids);
  // Each level without the hidden segments, keeping its level's disjoint flag.
  std::vector<level::Level> resolved_view() const;

  std::size_t level_count() const { return levels_.size(); }
  const std::vector<std::shared_ptr<level::Level>>& levels() const { return levels_; }
  std::shared_ptr<const level::Level> level(std::size_t i) const { return levels_[i]; }
  std::vector<segment::Segment> all_segments() const;
  bool is_disjoint() const { return is_disjoint_; }
  const std::unordered_set<std::uint64_t>& hidden_set() const { return hidden_set_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::shared_ptr<fsio::FileSystem> files_;
  std::filesystem::path path_;
  std::vector<std::shared_ptr<level::Level>> levels_;
  std::unordered_set<std::uint64_t> hidden_set_;
  bool is_disjoint_ = true;
  std::optional<IoError> unsettled_;
  std::unordered_set<std::uint64_t> unsettled_ids_;  // listed by the write that unsettled them
};

}  // namespace sedgeline::level_manifest
