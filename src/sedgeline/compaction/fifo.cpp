/*
 * Gathers ids in two walks over one oldest-first list, by age and then by total size, and returns
 * them as a single drop. Only when both walks find nothing is level 0 considered for merging.
 */
#include "sedgeline/compaction/fifo.h"

#include "sedgeline/compaction/maintenance.h"
#include "sedgeline/compaction/view.h"

namespace sedgeline::compaction::fifo {

Choice Strategy::choose(const level_manifest::LevelManifest& levels,
                        const config::Config& config) const {
  std::vector<view::Aged> aged = view::level0_oldest_first(levels);
  std::vector<std::uint64_t> ids;

  if (ttl_seconds_ && *ttl_seconds_ != 0) {
    unsigned __int128 now = segment::meta::now_micros();
    for (const auto& a : aged) {
      if (a.hidden) break;
      unsigned __int128 created = a.segment.metadata().created_at;
      // The comparison keeps a creation time in the future from wrapping to a huge age. Division
      // drops fractions, so 60.9 seconds is not yet older than 60.
      unsigned __int128 age_seconds = now > created ? (now - created) / 1000000 : 0;
      if (age_seconds > *ttl_seconds_) ids.push_back(a.segment.id());
    }
  }

  std::uint64_t total = 0;
  for (const auto& level : levels.levels()) total += view::total_size(level->segments);
  if (total > limit_) {
    // Expired segments still count in the total, and this walk meets them again from the oldest
    // on; make_ids removes the repeated ids.
    std::uint64_t excess = total - limit_;
    for (const auto& a : aged) {
      if (a.hidden || excess == 0) break;
      ids.push_back(a.segment.id());
      excess = view::minus(excess, a.segment.metadata().file_size);
    }
  }

  if (!ids.empty()) return Drop{make_ids(std::move(ids))};
  if (levels.levels().front()->is_disjoint) return DoNothing{};
  return maintenance::Strategy().choose(levels, config);
}

}  // namespace sedgeline::compaction::fifo
