#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <variant>
#include <vector>

#include "sedgeline/config.h"
#include "sedgeline/level_manifest/level_manifest.h"

namespace sedgeline::compaction {

// Segment ids, ascending and without repeats.
using SegmentIds = std::vector<std::uint64_t>;
SegmentIds make_ids(std::vector<std::uint64_t> ids);

inline constexpr std::uint64_t ONE_OUTPUT = std::numeric_limits<std::uint64_t>::max();

// Leave the tree unchanged.
struct DoNothing {
  friend bool operator==(const DoNothing&, const DoNothing&) = default;
};
// Put the named segments into level `dest_level` unchanged.
struct Move {
  SegmentIds segment_ids;
  std::uint8_t dest_level = 0;
  std::uint64_t target_size = 0;  // plays no part
  friend bool operator==(const Move&, const Move&) = default;
};
// Rewrite the named segments as new segments of level `dest_level`, starting a new one once an
// output reaches `target_size` bytes (ONE_OUTPUT: never).
struct Merge {
  SegmentIds segment_ids;
  std::uint8_t dest_level = 0;
  std::uint64_t target_size = 0;
  friend bool operator==(const Merge&, const Merge&) = default;
};
// Remove the named segments from the tree; their files go with their last reader.
struct Drop {
  SegmentIds segment_ids;
  friend bool operator==(const Drop&, const Drop&) = default;
};

// What a strategy decides.
using Choice = std::variant<DoNothing, Move, Merge, Drop>;

// Decides the next compaction step of a tree. `choose` runs while the compaction holds the
// level manifest's write lock; it reads the manifest and changes nothing. Segments in the
// manifest's hidden set belong to a running merge and are never chosen. Strategies are
// immutable and may be shared by any number of compactions at once.
class CompactionStrategy {
 public:
  virtual ~CompactionStrategy() = default;
  virtual Choice choose(const level_manifest::LevelManifest& levels,
                        const config::Config& config) const = 0;
};

}  // namespace sedgeline::compaction
