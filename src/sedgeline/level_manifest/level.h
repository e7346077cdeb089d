#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "sedgeline/segment/segment.h"

namespace sedgeline::level_manifest::level {

// The segments of one level. A disjoint level is sorted by lowest key, any other by highest
// seqno, newest first: point and range reads rely on that order.
class Level {
 public:
  std::vector<segment::Segment> segments;
  bool is_disjoint = true;

  void insert(segment::Segment s);
  void remove(std::uint64_t segment_id);
  void set_disjoint_flag();
  void sort();
  std::unordered_set<std::uint64_t> list_ids() const;
  KeyRange aggregate_key_range() const;

  std::size_t len() const { return segments.size(); }
  bool is_empty() const { return segments.empty(); }
};

}  // namespace sedgeline::level_manifest::level
