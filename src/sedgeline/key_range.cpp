/*
 * Compares and merges sets of inclusive key ranges, and turns a single range into length-prefixed
 * bytes and back.
 */
#include "sedgeline/key_range.h"

#include <algorithm>
#include <vector>

#include "sedgeline/key.h"

namespace sedgeline::key_range {

bool KeyRange::is_disjoint(std::span<const KeyRange* const> ranges) {
  // Sorted by min key, the ranges are disjoint when each ends before the next begins.
  std::vector<const KeyRange*> sorted(ranges.begin(), ranges.end());
  // Sorting makes neighbour checks enough. [x,y], [a,c], [b,d] becomes [a,c], [b,d], [x,y], and
  // the first pair already fails because c >= b.
  std::sort(sorted.begin(), sorted.end(),
            [](const KeyRange* a, const KeyRange* b) { return a->min.view() < b->min.view(); });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->overlaps(*sorted[i])) return false;
  }
  // No range, or a single one, never enters the loop and counts as disjoint.
  return true;
}

bool KeyRange::is_disjoint(std::span<const KeyRange> ranges) {
  std::vector<const KeyRange*> pointers;
  pointers.reserve(ranges.size());
  for (const auto& r : ranges) pointers.push_back(&r);
  return is_disjoint(pointers);
}

KeyRange KeyRange::aggregate(std::span<const KeyRange* const> ranges) {
  if (ranges.empty()) return {};
  // Pointers track the winners, so slices are copied once, at the return.
  const brindle::Slice* lo = &ranges[0]->min;
  const brindle::Slice* hi = &ranges[0]->max;
  for (const KeyRange* r : ranges.subspan(1)) {
    if (r->min.view() < lo->view()) lo = &r->min;
    if (r->max.view() > hi->view()) hi = &r->max;
  }
  return {*lo, *hi};
}

// The u16 lengths rely on keys of at most 65535 bytes, the limit InternalKey enforces.
void KeyRange::encode_into(coding::ByteWriter& w) const {
  w.u16(static_cast<std::uint16_t>(min.size()));
  w.bytes(min.view());
  w.u16(static_cast<std::uint16_t>(max.size()));
  w.bytes(max.view());
}

coding::DecodeResult<KeyRange> KeyRange::decode_from(coding::ByteReader& r) {
  SEDGELINE_TRY(min_len, r.u16());
  SEDGELINE_TRY(min, r.slice(min_len));
  SEDGELINE_TRY(max_len, r.u16());
  SEDGELINE_TRY(max, r.slice(max_len));
  return KeyRange{std::move(min), std::move(max)};
}

}  // namespace sedgeline::key_range
