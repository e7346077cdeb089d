/*
 * Looks for one compaction step per call, trying the deeper levels before level 0. An overfull
 * level hands its excess to cheapest, which weighs runs of segments by the bytes a merge would
 * have to read; the winner is then moved or merged one level down. Level 0 gets its turn only if
 * no deeper level yields a step, and its segments go all together, either into level 1 or back
 * into level 0.
 */
#include "sedgeline/compaction/leveled.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "sedgeline/compaction/view.h"
#include "sedgeline/fatal.h"

namespace sedgeline::compaction::leveled {

namespace {

using level_manifest::level::Level;
using segment::Segment;

struct Candidate {
  SegmentIds ids;
  std::uint64_t cost = 0;
  // True when the run overlaps nothing in the lower level.
  bool movable = false;
};

// The cheapest run of `upper`'s segments that is at least `overshoot` bytes, together with what
// it overlaps in `lower` and what of `upper` overlaps that. The whole level always qualifies.
Candidate cheapest(const Level& upper, const Level& lower, std::uint64_t overshoot) {
  std::span<const Segment> segs = upper.segments;
  std::optional<Candidate> best;
  for (std::size_t k = 1; k <= segs.size(); ++k) {
    for (std::size_t s = 0; s + k <= segs.size(); ++s) {
      std::span<const Segment> window = segs.subspan(s, k);
      std::uint64_t window_size = view::total_size(window);
      // Too small to bring the level back to its target. With sizes 5, 20 and 30 and an overshoot
      // of 10, the 5 alone is skipped and the 20 alone wins at cost 20.
      if (window_size < overshoot) continue;
      std::vector<Segment> below = view::overlapping(lower.segments, view::aggregate(window));
      KeyRange below_range = view::aggregate(below);
      std::vector<Segment> beside;
      for (std::size_t i = 0; i < segs.size(); ++i) {
        if ((i < s || i >= s + k) && segs[i].key_range().overlaps(below_range)) {
          beside.push_back(segs[i]);
        }
      }
      std::uint64_t cost = window_size + view::total_size(below) + view::total_size(beside);
      // On equal cost the earlier candidate stays, which means the shorter run, then the one
      // further left.
      if (best && cost >= best->cost) continue;
      std::vector<std::uint64_t> ids = view::ids_of(window);
      for (const auto& x : below) ids.push_back(x.id());
      for (const auto& x : beside) ids.push_back(x.id());
      best = Candidate{make_ids(std::move(ids)), cost, below.empty()};
    }
  }
  // Reached only if `upper` is empty or smaller than `overshoot`; choose rules out both by
  // skipping empty levels and passing size - desired.
  if (!best) fatal("should exist");
  return std::move(*best);
}

}  // namespace

std::uint64_t widened_target(std::uint32_t target_size) {
  // Single precision shows in the result: 67108864 becomes 73819752, where exact arithmetic would
  // truncate to 73819750.
  float t = static_cast<float>(target_size) * 1.1f;
  if (!(t > 0.0f)) return 0;
  if (t >= 18446744073709551616.0f) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(t);
}

Choice Strategy::choose(const level_manifest::LevelManifest& levels, const config::Config&) const {
  std::vector<Level> visible = levels.resolved_view();
  std::vector<bool> busy = view::busy_levels(levels);
  const std::size_t n = visible.size();
  // Must come before the loop, where n - 1 would wrap around for zero levels.
  if (n == 0) return DoNothing{};
  const std::uint64_t target = target_size_;

  // Deeper levels first; the last level is never a source.
  for (std::size_t i = n - 1; i-- > 1;) {
    // The destination must be idle too, as its segments may have to join the merge.
    if (visible[i].is_empty() || busy[i] || busy[i + 1]) continue;
    std::uint64_t desired = view::scaled(target, level_ratio_, static_cast<unsigned>(i));
    std::uint64_t size = view::total_size(visible[i].segments);
    if (size <= desired) continue;
    Candidate c = cheapest(visible[i], visible[i + 1], size - desired);
    auto dest = static_cast<std::uint8_t>(i + 1);
    // Level 1 is always merged into level 2, never moved. Elsewhere a move also needs a disjoint
    // source level, so that overlapping segments are not carried down as they are.
    if (dest != 2 && c.movable && visible[i].is_disjoint) {
      return Move{std::move(c.ids), dest, target};
    }
    return Merge{std::move(c.ids), dest, target};
  }

  const auto& l0 = visible[0].segments;
  if (l0.size() < l0_threshold_ || busy[0]) return DoNothing{};
  const std::uint64_t l0_size = view::total_size(l0);
  SegmentIds l0_ids = view::ids_of(l0);

  bool wholly_disjoint =
      levels.is_disjoint() &&
      std::all_of(visible.begin(), visible.end(), [](const Level& l) { return l.is_disjoint; });
  if (wholly_disjoint) {
    if (l0_size >= target) return Merge{std::move(l0_ids), 1, widened_target(target_size_)};
    // Small segments that do not overlap may pile up to 31 before being merged in place.
    if (l0.size() >= 32) return Merge{std::move(l0_ids), 0, widened_target(target_size_)};
    return DoNothing{};
  }
  // Too little data for level 1 yet, so the overlapping segments are combined within level 0.
  if (l0_size < target) return Merge{std::move(l0_ids), 0, target};
  if (n < 2 || busy[1]) return DoNothing{};
  std::vector<Segment> below = view::overlapping(visible[1].segments, view::aggregate(l0));
  if (below.empty() && visible[0].is_disjoint) return Move{std::move(l0_ids), 1, target};
  // Level-1 segments that overlap must take part, or the output would overlap them in level 1.
  for (const auto& s : below) l0_ids.push_back(s.id());
  return Merge{make_ids(std::move(l0_ids)), 1, target};
}

}  // namespace sedgeline::compaction::leveled
