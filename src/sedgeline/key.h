#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "brindle/slice/slice_arc.h"
#include "sedgeline/value_type.h"

namespace sedgeline::key {

inline constexpr std::size_t MAX_KEY_SIZE = 65535;

// Order of versioned entries: user key ascending (bytewise), then seqno descending. The value
// type takes no part in it.
inline int compare_internal(std::string_view a_key, SeqNo a_seqno, std::string_view b_key,
                            SeqNo b_seqno) noexcept {
  int c = a_key.compare(b_key);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a_seqno == b_seqno) return 0;
  return a_seqno > b_seqno ? -1 : 1;
}

struct InternalKey {
  brindle::Slice user_key;
  SeqNo seqno = 0;
  ValueType value_type = ValueType::Value;

  InternalKey() = default;
  // Stops the process when the user key is longer than 65535 bytes.
  InternalKey(brindle::Slice user_key, SeqNo seqno, ValueType value_type);

  int compare(const InternalKey& other) const noexcept {
    return compare_internal(user_key.view(), seqno, other.user_key.view(), other.seqno);
  }
  friend bool operator==(const InternalKey& a, const InternalKey& b) noexcept {
    return a.compare(b) == 0;
  }
  friend std::strong_ordering operator<=>(const InternalKey& a, const InternalKey& b) noexcept {
    return a.compare(b) <=> 0;
  }

  bool is_tombstone() const { return value::is_tombstone(value_type); }
  // "Slice([97]):5:V"
  std::string debug_string() const;
};

}  // namespace sedgeline::key

namespace sedgeline {
using key::InternalKey;
}  // namespace sedgeline
