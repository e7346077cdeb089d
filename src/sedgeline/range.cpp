/*
 * Translates the user-key bounds of a range read into what its sources understand and collects
 * those sources for a TreeIter. create_range takes levels and segments from the manifest, then the
 * memtables, and hands one list to the iterator, which merges it, keeps the newest version of each
 * key and leaves out tombstones. Visibility is applied inside the sources: a version passes when
 * its seqno is below the read seqno, except in the extra memtable, which is not filtered.
 */
#include "sedgeline/range.h"

#include <algorithm>

namespace sedgeline::range {

namespace {

// An internal key of any length: bounds are compared, never stored, so the length limit of
// stored keys does not apply.
InternalKey bound_key(const brindle::Slice& user_key, SeqNo seqno) {
  InternalKey k;
  k.user_key = user_key;
  k.seqno = seqno;
  return k;
}

}  // namespace

// Versions of a key sort newest first, so (key, MAX_SEQNO) stands at the front of its versions and
// (key, 0) at the end. An included lower bound therefore starts at MAX_SEQNO and an excluded one
// after 0; for the upper bound the two are swapped. An unbounded side keeps the default bound.
std::pair<Bound<InternalKey>, Bound<InternalKey>> internal_bounds(const UserBound& lower,
                                                                  const UserBound& upper) {
  std::pair<Bound<InternalKey>, Bound<InternalKey>> out;
  switch (lower.kind) {
    case BoundKind::Included:
      out.first = Bound<InternalKey>::included(bound_key(lower.key, MAX_SEQNO));
      break;
    case BoundKind::Excluded:
      out.first = Bound<InternalKey>::excluded(bound_key(lower.key, 0));
      break;
    case BoundKind::Unbounded:
      break;
  }
  switch (upper.kind) {
    case BoundKind::Included:
      out.second = Bound<InternalKey>::included(bound_key(upper.key, 0));
      break;
    case BoundKind::Excluded:
      out.second = Bound<InternalKey>::excluded(bound_key(upper.key, MAX_SEQNO));
      break;
    case BoundKind::Unbounded:
      break;
  }
  return out;
}

std::pair<UserBound, UserBound> prefix_to_range(std::string_view prefix) {
  if (prefix.empty()) return {};
  UserBound lower = UserBound::included(brindle::Slice::from(prefix));
  // Trailing 0xFF bytes cannot be raised without wrapping to 0, so they are cut off first: 61 fe
  // ff ff becomes 61 fe, and the bound is 61 ff.
  std::string_view stem = prefix;
  while (!stem.empty() && static_cast<unsigned char>(stem.back()) == 0xFF) stem.remove_suffix(1);
  // No key can stand above all keys that start with a run of 0xFF bytes, so there is no upper
  // bound to give.
  if (stem.empty()) return {std::move(lower), UserBound::unbounded()};
  brindle::Slice end = brindle::Slice::from(stem);
  end.mutable_data()[stem.size() - 1] =
      static_cast<char>(static_cast<unsigned char>(stem.back()) + 1);
  return {std::move(lower), UserBound::excluded(std::move(end))};
}

// Both ends of the key range belong to it. For a range c to f, Included(f) as lower bound overlaps
// and Excluded(f) does not. The two bounds are tested separately, so inverted bounds may still
// answer true; the result only saves opening a segment and does not promise a key.
bool overlaps(const KeyRange& range, const UserBound& lower, const UserBound& upper) {
  bool above_lower = lower.kind == BoundKind::Unbounded ||
                     (lower.kind == BoundKind::Included ? lower.key.view() <= range.max.view()
                                                        : lower.key.view() < range.max.view());
  bool below_upper = upper.kind == BoundKind::Unbounded ||
                     (upper.kind == BoundKind::Included ? upper.key.view() >= range.min.view()
                                                        : upper.key.view() > range.min.view());
  return above_lower && below_upper;
}

TreeSource TreeSource::memtable(std::shared_ptr<const memtable::Memtable> m,
                                const std::pair<Bound<InternalKey>, Bound<InternalKey>>& bounds,
                                std::optional<SeqNo> visible_below) {
  // The range is made before m is moved into the source; inside the braces below the move would
  // come first and leave a null pointer.
  auto range = m->range(bounds.first, bounds.second);
  return TreeSource(MemtableRange{std::move(m), std::move(range)}, visible_below);
}

// The plain seqno of this and the next two factories always switches the filter on; only a
// memtable source can go without one.
TreeSource TreeSource::segment(segment::range::Range r, SeqNo visible_below) {
  return TreeSource(std::move(r), visible_below);
}

TreeSource TreeSource::level(segment::level_reader::LevelReader r, SeqNo visible_below) {
  return TreeSource(std::move(r), visible_below);
}

TreeSource TreeSource::levels(multi_reader::MultiReader r, SeqNo visible_below) {
  return TreeSource(std::move(r), visible_below);
}

TreeIter TreeIter::create_range(const level_manifest::LevelManifest& manifest, Memtables memtables,
                                const UserBound& lower, const UserBound& upper, SeqNo seqno) {
  std::vector<TreeSource> sources;
  const auto& levels = manifest.levels();
  // Sources are large (a level's reader holds two segment readers): grown one by one, the list
  // would move them all again at every doubling.
  std::size_t most = memtables.sealed.size() + 3;
  // This is an upper bound, since empty levels and skipped segments are counted too. Two sealed
  // memtables, one disjoint level and a level of four overlapping segments give 2 + 3 + 1 + 4 =
  // 10.
  for (const auto& l : levels) most += l->is_disjoint ? 1 : l->segments.size();
  sources.reserve(most);

  bool all_disjoint =
      manifest.is_disjoint() &&
      std::all_of(levels.begin(), levels.end(), [](const auto& l) { return l->is_disjoint; });
  if (all_disjoint) {
    // Every segment of the tree lies in one sorted sequence: one source reads it all.
    std::vector<std::shared_ptr<const level_manifest::level::Level>> runs;
    for (const auto& l : levels) {
      // Empty levels must be left out, because the sort below looks at the first segment of each
      // run.
      if (!l->is_empty()) runs.push_back(l);
    }
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
      return a->segments.front().key_range().min.view() <
             b->segments.front().key_range().min.view();
    });
    // When no level holds a segment, the memtables are the only sources.
    if (!runs.empty()) {
      std::deque<segment::level_reader::LevelReader> readers;
      for (auto& run : runs) readers.emplace_back(std::move(run), lower, upper);
      sources.push_back(TreeSource::levels(multi_reader::MultiReader(std::move(readers)), seqno));
    }
  } else {
    for (const auto& l : levels) {
      if (l->is_empty()) continue;
      if (l->is_disjoint) {
        sources.push_back(
            TreeSource::level(segment::level_reader::LevelReader(l, lower, upper), seqno));
        continue;
      }
      // Segments of such a level may overlap, so each needs its own place in the merge. At read
      // seqno 3 a segment whose lowest seqno is 3 is skipped, while one starting at 2 is read.
      for (const auto& s : l->segments) {
        // A segment that misses the bounds or holds only versions too new is never opened.
        if (s.lowest_seqno() >= seqno || !overlaps(s.key_range(), lower, upper)) continue;
        sources.push_back(TreeSource::segment(s.range(lower, upper), seqno));
      }
    }
  }

  auto bounds = internal_bounds(lower, upper);
  for (auto& m : memtables.sealed) {
    sources.push_back(TreeSource::memtable(std::move(m), bounds, seqno));
  }
  if (memtables.active) {
    sources.push_back(TreeSource::memtable(std::move(memtables.active), bounds, seqno));
  }
  // A transaction's own writes carry seqnos that may lie above the read seqno, so they are passed
  // unfiltered.
  if (memtables.extra) {
    sources.push_back(TreeSource::memtable(std::move(memtables.extra), bounds, std::nullopt));
  }
  return TreeIter(std::move(sources));
}

}  // namespace sedgeline::range
