#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "brindle/slice/slice_arc.h"
#include "sedgeline/value_type.h"

namespace sedgeline::key {

inline constexpr std::size_t MAX_KEY_SIZE = 65535;

// Bytewise order of user keys (unsigned, a prefix first), eight bytes at a time: keys are short
// and compared on every step of a merge, where a library call per comparison shows.
inline int compare_user_keys(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

inline bool same_user_key(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && compare_user_keys(a, b) == 0;
}

// Order of versioned entries: user key ascending (bytewise), then seqno descending. The value
// type takes no part in it.
inline int compare_internal(std::string_view a_key, SeqNo a_seqno, std::string_view b_key,
                            SeqNo b_seqno) noexcept {
  int c = compare_user_keys(a_key, b_key);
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
