/*
 * Sorts before removing repeats, since std::unique drops only adjacent ones: {3, 1, 3} becomes {1,
 * 3}.
 */
#include "sedgeline/compaction/compaction.h"

#include <algorithm>

namespace sedgeline::compaction {

SegmentIds make_ids(std::vector<std::uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace sedgeline::compaction
