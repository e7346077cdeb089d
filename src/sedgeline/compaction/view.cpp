/*
 * Measures and filters segments for the strategies, building fresh results and leaving the inputs
 * alone. Hidden segments are not filtered out: busy_levels reduces them to a flag per level,
 * level0_oldest_first to a flag per segment.
 */
#include "sedgeline/compaction/view.h"

#include <algorithm>

#include "sedgeline/fatal.h"

namespace sedgeline::compaction::view {

std::uint64_t total_size(std::span<const Segment> segments) {
  std::uint64_t sum = 0;
  for (const auto& s : segments) sum += s.metadata().file_size;
  return sum;
}

KeyRange aggregate(std::span<const Segment> segments) {
  std::vector<const KeyRange*> ranges;
  ranges.reserve(segments.size());
  for (const auto& s : segments) ranges.push_back(&s.key_range());
  return KeyRange::aggregate(ranges);
}

std::vector<Segment> overlapping(std::span<const Segment> segments, const KeyRange& range) {
  std::vector<Segment> out;
  for (const auto& s : segments) {
    if (s.key_range().overlaps(range)) out.push_back(s);
  }
  return out;
}

SegmentIds ids_of(std::span<const Segment> segments) {
  std::vector<std::uint64_t> ids;
  ids.reserve(segments.size());
  for (const auto& s : segments) ids.push_back(s.id());
  return make_ids(std::move(ids));
}

std::vector<bool> busy_levels(const level_manifest::LevelManifest& manifest) {
  std::vector<bool> busy;
  for (const auto& level : manifest.levels()) {
    // An empty level pushes false, so indexes keep matching the manifest's levels.
    busy.push_back(std::any_of(level->segments.begin(), level->segments.end(), [&](const auto& s) {
      return manifest.hidden_set().contains(s.id());
    }));
  }
  return busy;
}

std::vector<Aged> level0_oldest_first(const level_manifest::LevelManifest& manifest) {
  if (manifest.level_count() == 0) fatal("L0 should always exist");
  std::vector<Aged> out;
  for (const auto& s : manifest.levels().front()->segments) {
    out.push_back({s, manifest.hidden_set().contains(s.id())});
  }
  // Sorting newest first and then reversing also flips ties: segments with an equal highest seqno
  // come out in the opposite of their order in the level.
  std::stable_sort(out.begin(), out.end(), [](const Aged& a, const Aged& b) {
    return a.segment.highest_seqno() > b.segment.highest_seqno();
  });
  std::reverse(out.begin(), out.end());
  return out;
}

std::uint64_t scaled(std::uint64_t base, std::uint8_t ratio, unsigned exponent) {
  unsigned __int128 v = base;
  constexpr unsigned __int128 MAX = ~std::uint64_t{0};
  for (unsigned i = 0; i < exponent && v != 0; ++i) {
    // The product fits 128 bits, as v is at most 2^64 - 1 here and ratio at most 255. Base 2^63
    // with ratio 2 reaches 2^64, so the maximum is returned.
    v *= ratio;
    if (v > MAX) return ~std::uint64_t{0};
  }
  return static_cast<std::uint64_t>(v);
}

}  // namespace sedgeline::compaction::view
