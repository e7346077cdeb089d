/*
 * Keeps the segments of a level in the order that fits their overlap. Insertion and removal first
 * recompute the disjoint flag and then sort, because the sort picks its criterion from that flag.
 * Sorting first would order the segments by a stale flag.
 */
#include "sedgeline/level_manifest/level.h"

#include <algorithm>

namespace sedgeline::level_manifest::level {

void Level::insert(segment::Segment s) {
  segments.push_back(std::move(s));
  set_disjoint_flag();
  sort();
}

void Level::remove(std::uint64_t segment_id) {
  // An unknown id erases nothing, and the flag and order come out as they were.
  std::erase_if(segments, [&](const segment::Segment& s) { return s.id() == segment_id; });
  set_disjoint_flag();
  sort();
}

void Level::set_disjoint_flag() {
  std::vector<const KeyRange*> ranges;
  ranges.reserve(segments.size());
  for (const auto& s : segments) ranges.push_back(&s.key_range());
  is_disjoint = KeyRange::is_disjoint(ranges);
}

void Level::sort() {
  if (is_disjoint) {
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
      return a.key_range().min.view() < b.key_range().min.view();
    });
  } else {
    // Overlapping segments can hold versions of the same key, hence newest first; stability keeps
    // equal seqnos in their present order.
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
      return a.highest_seqno() > b.highest_seqno();
    });
  }
}

std::unordered_set<std::uint64_t> Level::list_ids() const {
  std::unordered_set<std::uint64_t> ids;
  for (const auto& s : segments) ids.insert(s.id());
  return ids;
}

KeyRange Level::aggregate_key_range() const {
  std::vector<const KeyRange*> ranges;
  ranges.reserve(segments.size());
  for (const auto& s : segments) ranges.push_back(&s.key_range());
  return KeyRange::aggregate(ranges);
}

}  // namespace sedgeline::level_manifest::level
