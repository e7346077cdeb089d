#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sedgeline/compaction/compaction.h"

// What the strategies compute over a tree's levels; nothing here changes the manifest.
namespace sedgeline::compaction::view {

using segment::Segment;

// The sum of the segments' data regions.
std::uint64_t total_size(std::span<const Segment> segments);
// From the smallest min key to the greatest max key; two empty keys (overlapping nothing) for
// no segment.
KeyRange aggregate(std::span<const Segment> segments);
std::vector<Segment> overlapping(std::span<const Segment> segments, const KeyRange& range);
SegmentIds ids_of(std::span<const Segment> segments);

// Whether each level holds a segment of a running merge.
std::vector<bool> busy_levels(const level_manifest::LevelManifest& manifest);

// The segments of level 0 oldest first (highest seqno ascending), hidden ones included, with
// whether each is hidden.
struct Aged {
  Segment segment;
  bool hidden;
};
std::vector<Aged> level0_oldest_first(const level_manifest::LevelManifest& manifest);

// base × ratio^exponent, the largest u64 when it does not fit.
std::uint64_t scaled(std::uint64_t base, std::uint8_t ratio, unsigned exponent);
// a − b, not below 0.
inline std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace sedgeline::compaction::view
