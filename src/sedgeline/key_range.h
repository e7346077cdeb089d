#pragma once

#include <span>
#include <string_view>

#include "brindle/slice/slice_arc.h"
#include "sedgeline/coding.h"

namespace sedgeline::key_range {

// A closed range of user keys: both ends inclusive.
struct KeyRange {
  brindle::Slice min;
  brindle::Slice max;

  bool contains_key(std::string_view key) const { return min.view() <= key && key <= max.view(); }
  bool overlaps(const KeyRange& other) const {
    return max.view() >= other.min.view() && min.view() <= other.max.view();
  }

  // Touching ranges overlap.
  static bool is_disjoint(std::span<const KeyRange* const> ranges);
  static bool is_disjoint(std::span<const KeyRange> ranges);
  // Smallest min and largest max, sharing the winning keys; two empty keys for no range.
  static KeyRange aggregate(std::span<const KeyRange* const> ranges);

  void encode_into(coding::ByteWriter& w) const;
  static coding::DecodeResult<KeyRange> decode_from(coding::ByteReader& r);

  friend bool operator==(const KeyRange&, const KeyRange&) = default;
};

}  // namespace sedgeline::key_range

namespace sedgeline {
using key_range::KeyRange;
}  // namespace sedgeline
