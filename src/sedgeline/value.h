#pragma once

#include <string>
#include <string_view>

#include "sedgeline/key.h"

namespace sedgeline::value {

inline constexpr std::uint64_t MAX_VALUE_SIZE = 4294967295ULL;

// One version of one user key: the entry of every memtable, segment and iterator.
struct InternalValue {
  key::InternalKey key;
  brindle::Slice value;

  InternalValue() = default;
  InternalValue(key::InternalKey k, brindle::Slice v) : key(std::move(k)), value(std::move(v)) {}

  // Copies both byte strings. Stops the process on an empty or overlong key or an overlong value.
  static InternalValue from_components(std::string_view user_key, std::string_view value,
                                       SeqNo seqno, ValueType type);
  // The same limits, sharing the caller's slices.
  static InternalValue from_slices(brindle::Slice user_key, brindle::Slice value, SeqNo seqno,
                                   ValueType type);
  static InternalValue new_tombstone(std::string_view user_key, SeqNo seqno);
  static InternalValue new_weak_tombstone(std::string_view user_key, SeqNo seqno);

  bool is_tombstone() const { return key.is_tombstone(); }

  friend bool operator==(const InternalValue& a, const InternalValue& b) { return a.key == b.key; }
  friend std::strong_ordering operator<=>(const InternalValue& a, const InternalValue& b) {
    return a.key <=> b.key;
  }

  std::string debug_string() const;
};

}  // namespace sedgeline::value

namespace sedgeline {
using value::InternalValue;
}  // namespace sedgeline
