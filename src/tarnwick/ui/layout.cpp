/*
 * Cuts an area into adjacent rectangles along one axis. Three passes draw on one shared remainder
 * to settle the sizes, then a last loop turns them into positions.
 */
#include "tarnwick/ui/layout.h"

#include <algorithm>

namespace tarnwick::ui {

std::vector<Rect> split(const Rect& area, Direction direction,
                        std::span<const Constraint> constraints) {
  const bool vertical = direction == Direction::Vertical;
  std::uint32_t left = vertical ? area.height : area.width;
  std::vector<std::uint32_t> sizes(constraints.size(), 0);

  // Exact lengths first, in order.
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind != Constraint::Kind::Length) continue;
    // Capping at what is left keeps the unsigned remainder from wrapping: lengths 3 and 3 in five
    // cells become 3 and 2.
    sizes[i] = std::min<std::uint32_t>(constraints[i].n, left);
    left -= sizes[i];
  }
  // Then the minimums, in order, then the rest shared among the minimum-length parts.
  std::size_t flexible = 0;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind != Constraint::Kind::Min) continue;
    ++flexible;
    sizes[i] = std::min<std::uint32_t>(constraints[i].n, left);
    left -= sizes[i];
  }
  // Guards the division by zero; with no Min part, leftover cells stay uncovered. Ten cells over
  // three Min(0) parts give share 3 and one odd cell, so 4, 3, 3.
  if (flexible > 0) {
    const std::uint32_t share = left / flexible;
    std::uint32_t odd = left % flexible;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      if (constraints[i].kind != Constraint::Kind::Min) continue;
      sizes[i] += share + (odd > 0 ? 1 : 0);
      if (odd > 0) --odd;
    }
  }

  std::vector<Rect> out;
  std::uint16_t at = vertical ? area.y : area.x;
  // The other axis is copied unchanged, so each part spans the area's full width or height.
  for (std::uint32_t size : sizes) {
    const auto n = static_cast<std::uint16_t>(size);
    if (vertical) {
      out.push_back(Rect{area.x, at, area.width, n});
    } else {
      out.push_back(Rect{at, area.y, n, area.height});
    }
    at = static_cast<std::uint16_t>(at + n);
  }
  return out;
}

}  // namespace tarnwick::ui
