/*
 * Scans from the second-last level up to level 0, so the deepest level that is full enough wins
 * and hands its oldest segments to the next one; if none qualifies, maintenance chooses.
 */
#include "sedgeline/compaction/tiered.h"

#include "sedgeline/compaction/maintenance.h"
#include "sedgeline/compaction/view.h"

namespace sedgeline::compaction::tiered {

Choice Strategy::choose(const level_manifest::LevelManifest& levels,
                        const config::Config& config) const {
  std::vector<level_manifest::level::Level> visible = levels.resolved_view();
  std::vector<bool> busy = view::busy_levels(levels);
  for (std::size_t i = visible.size() - 1; i-- > 0;) {
    const auto& segments = visible[i].segments;
    if (segments.empty() || busy[i] || busy[i + 1]) continue;
    // With base 1000 and ratio 4, level 0 must hold 4000 bytes and level 1 must hold 16000.
    std::uint64_t desired = view::scaled(base_size_, level_ratio_, static_cast<unsigned>(i + 1));
    if (view::total_size(segments) < desired) continue;

    // The oldest segments, until they make up the desired size.
    std::vector<std::uint64_t> ids;
    std::uint64_t remaining = desired;
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
      if (ids.size() == level_ratio_ || remaining == 0) break;
      ids.push_back(it->id());
      remaining = view::minus(remaining, it->metadata().file_size);
    }
    // Only a desired size of zero leaves this empty, since the level has segments.
    if (ids.empty()) continue;
    return Merge{make_ids(std::move(ids)), static_cast<std::uint8_t>(i + 1), ONE_OUTPUT};
  }
  return maintenance::Strategy().choose(levels, config);
}

}  // namespace sedgeline::compaction::tiered
