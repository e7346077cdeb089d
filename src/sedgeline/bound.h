#pragma once

#include <cstdint>

namespace sedgeline {

enum class BoundKind : std::uint8_t { Included, Excluded, Unbounded };

// One end of a range: Included(key), Excluded(key) or Unbounded.
template <class K>
struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  K key{};

  static Bound included(K k) { return {BoundKind::Included, std::move(k)}; }
  static Bound excluded(K k) { return {BoundKind::Excluded, std::move(k)}; }
  static Bound unbounded() { return {}; }
  bool is_unbounded() const { return kind == BoundKind::Unbounded; }
};

}  // namespace sedgeline
