/*
 * Defines the one-byte kinds of entry, their debug letters, and the sequence number type.
 */
#pragma once

#include <cstdint>

namespace sedgeline::value {

enum class ValueType : std::uint8_t { Value = 0, Tombstone = 1, WeakTombstone = 2 };

inline char debug_letter(ValueType t) {
  return t == ValueType::Value ? 'V' : t == ValueType::Tombstone ? 'T' : 'W';
}
// Weak tombstones count too: everything except Value marks a deletion.
inline bool is_tombstone(ValueType t) { return t != ValueType::Value; }

}  // namespace sedgeline::value

namespace sedgeline {
using SeqNo = std::uint64_t;
inline constexpr SeqNo MAX_SEQNO = ~std::uint64_t{0};
using value::ValueType;
}  // namespace sedgeline
