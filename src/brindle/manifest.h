#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/segment/segment.h"
#include "brindle/segment/writer.h"
#include "fsio/leftovers.h"

namespace brindle::manifest {

inline constexpr const char* MANIFEST_FILE = "vlog_manifest";
inline constexpr const char* SEGMENTS_FOLDER = "segments";

// "vlog_manifest": a u64 count, then that many u64 segment ids.
std::string encode_ids(std::span<const std::uint64_t> ids);
// The listed ids; bytes after the last one are ignored. A count that the bytes cannot hold is an
// unexpected end, found before anything is allocated for it.
Result<std::vector<std::uint64_t>> decode_ids(std::string_view bytes);

// The segment files of a value log that are live, and the "vlog_manifest" file that lists them.
// Copies share one state.
class SegmentManifest {
 public:
  // An empty manifest in the value log folder `folder`, written to disk at once.
  static Result<SegmentManifest> create_new(std::shared_ptr<fsio::FileSystem> files,
                                            const std::filesystem::path& folder);
  // Reads "vlog_manifest" and the trailer and metadata of every listed segment file. Folders in
  // "segments" whose names are ids the manifest does not list (symbolic links are never
  // followed), and unlisted segment files, which only a flush that never registered can have
  // left, are added to `leftovers` as garbage by the manifest in `folder`, once every listed file
  // has been read; `highest_unlisted` is raised to their highest id, which must not be given out
  // again before they are deleted.
  static Result<SegmentManifest> recover(std::shared_ptr<fsio::FileSystem> files,
                                         const std::filesystem::path& folder,
                                         fsio::Leftovers& leftovers,
                                         std::uint64_t& highest_unlisted);

  // Replaces the manifest file durably with one listing `ids`.
  static Result<void> write_to_disk(fsio::FileSystem& files, const std::filesystem::path& path,
                                    std::span<const std::uint64_t> ids);

  // Makes the segments of ended writers live: the file of a writer without a record is deleted,
  // the segment files and their folder are synced, the manifest file is rewritten with the new
  // list, and only then the new list replaces the old one. On an error the list stays as it was.
  Result<void> register_writers(std::vector<segment::writer::Writer>& writers) const;

  std::shared_ptr<const segment::Segment> get_segment(std::uint64_t id) const;
  std::vector<std::uint64_t> list_segment_ids() const;

 private:
  using Map = std::map<std::uint64_t, std::shared_ptr<const segment::Segment>>;
  struct Inner {
    std::shared_ptr<fsio::FileSystem> files;
    std::filesystem::path path;  // of "vlog_manifest"
    std::filesystem::path segments_folder;
    mutable std::shared_mutex lock;
    Map segments;
  };
  explicit SegmentManifest(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

}  // namespace brindle::manifest
