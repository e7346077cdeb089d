/*
 * Slides a window of fixed width over the age-ordered list, restarting after each hidden segment,
 * and merges the window with the fewest bytes into one segment.
 */
#include "sedgeline/compaction/maintenance.h"

#include <optional>

#include "sedgeline/compaction/view.h"

namespace sedgeline::compaction::maintenance {

namespace {
constexpr std::size_t LIMIT = 20;
}

Choice Strategy::choose(const level_manifest::LevelManifest& levels, const config::Config&) const {
  std::vector<view::Aged> aged = view::level0_oldest_first(levels);
  std::size_t visible = 0;
  for (const auto& a : aged) visible += a.hidden ? 0 : 1;
  if (visible <= LIMIT) return DoNothing{};
  // The merged segments come back as one, hence LIMIT - 1: with 25 visible, 6 become 1 and 20
  // remain.
  const std::size_t width = visible - (LIMIT - 1);

  // Windows of `width` consecutive visible segments between hidden ones.
  std::optional<std::size_t> best;
  std::uint64_t best_size = 0;
  std::size_t run_start = 0;
  // Runs one step past the last segment so that the final run is examined as well.
  for (std::size_t end = 0; end <= aged.size(); ++end) {
    if (end < aged.size() && !aged[end].hidden) continue;
    for (std::size_t start = run_start; start + width <= end; ++start) {
      std::uint64_t size = 0;
      for (std::size_t i = start; i < start + width; ++i)
        size += aged[i].segment.metadata().file_size;
      // On equal size the older window stays.
      if (!best || size < best_size) {
        best = start;
        best_size = size;
      }
    }
    run_start = end + 1;
  }
  // Hidden segments can leave each run shorter than `width`.
  if (!best) return DoNothing{};
  std::vector<std::uint64_t> ids;
  for (std::size_t i = *best; i < *best + width; ++i) ids.push_back(aged[i].segment.id());
  return Merge{make_ids(std::move(ids)), 0, ONE_OUTPUT};
}

}  // namespace sedgeline::compaction::maintenance
