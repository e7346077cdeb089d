#pragma once
// Splitting an area into rows or columns by exact and minimum lengths.
//
//   auto [title, main] = split<2>(area, Direction::Vertical, {Constraint::length(1),
//                                                              Constraint::min(0)});
//
// Exact lengths are served first, in the order given, each with what is left when the area is too
// small; minimum-length parts share the rest equally (the first ones taking the odd cells) and
// shrink below their minimum only when nothing is left. Parts lie next to each other, in order,
// filling the area; areas shrink down to zero size, never below.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/ui/cell_buffer.h"

namespace tarnwick::ui {

enum class Direction { Vertical, Horizontal };

struct Constraint {
  enum class Kind { Length, Min };
  Kind kind = Kind::Min;
  std::uint16_t n = 0;

  static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
};

std::vector<Rect> split(const Rect& area, Direction direction,
                        std::span<const Constraint> constraints);

template <std::size_t N>
std::array<Rect, N> split(const Rect& area, Direction direction,
                          const std::array<Constraint, N>& constraints) {
  std::vector<Rect> parts = split(area, direction, std::span<const Constraint>(constraints));
  std::array<Rect, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = parts[i];
  return out;
}

}  // namespace tarnwick::ui
