/*
 * Draws frames, centered lines, lists and rows of tabs into a Buffer. For a list, draw_list has
 * items_bounds choose the first item to show and keeps that choice in the caller's ListState, so
 * the next draw scrolls on from there. draw_plain_list takes the same path with a state of its own
 * and no selection, so it starts at the top each time.
 */
#include "tarnwick/ui/widgets.h"

#include <algorithm>

#include "tarnwick/ui/format.h"

namespace tarnwick::ui {

namespace {

// Which items to show: [start, end), starting from `offset` and moved the least to bring the
// selected item into view (the first item when nothing is selected).
std::pair<std::size_t, std::size_t> items_bounds(std::span<const ListItem> items,
                                                 std::optional<std::size_t> selected,
                                                 std::size_t offset, std::size_t max_height) {
  // Needs at least one item, or the subtraction would wrap around; draw_list returns early for an
  // empty list. An offset left from a longer list is pulled back to the last item.
  offset = std::min(offset, items.size() - 1);
  std::size_t start = offset;
  std::size_t end = offset;
  std::size_t height = 0;
  for (std::size_t i = offset; i < items.size(); ++i) {
    if (height + items[i].height() > max_height) break;
    height += items[i].height();
    ++end;
  }
  // Without a selection the first item is wanted, so a scrolled list returns to its top.
  const std::size_t wanted = std::min(selected.value_or(0), items.size() - 1);
  // With one-row items, room for 3, offset 0 and item 4 selected, [0, 3) becomes [1, 4) and then
  // [2, 5).
  while (wanted >= end) {
    height += items[end].height();
    ++end;
    while (height > max_height) {
      height -= items[start].height();
      ++start;
    }
  }
  // Also brings `start` back to the wanted item when that item alone is taller than the area and
  // the loop above moved past it.
  while (wanted < start) {
    --start;
    height += items[start].height();
    while (height > max_height) {
      --end;
      height -= items[end].height();
    }
  }
  return {start, end};
}

}  // namespace

Rect draw_block(Buffer& buf, const Rect& area, std::string_view title) {
  const Rect r = area.intersection(buf.area());
  if (r.empty()) return area.inner();
  const std::uint16_t last_x = static_cast<std::uint16_t>(r.right() - 1);
  const std::uint16_t last_y = static_cast<std::uint16_t>(r.bottom() - 1);
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    buf.set_string(r.x, y, "│", 1, {});
    buf.set_string(last_x, y, "│", 1, {});
  }
  for (std::uint16_t x = r.x; x < r.right(); ++x) {
    buf.set_string(x, r.y, "─", 1, {});
    buf.set_string(x, last_y, "─", 1, {});
  }
  // Corners come after the edges, which have already written to these cells.
  buf.set_string(last_x, last_y, "┘", 1, {});
  buf.set_string(last_x, r.y, "┐", 1, {});
  buf.set_string(r.x, last_y, "└", 1, {});
  buf.set_string(r.x, r.y, "┌", 1, {});
  if (!title.empty() && r.width > 2) {
    buf.set_string(static_cast<std::uint16_t>(r.x + 1), r.y, title, r.width - 2u, {});
  }
  return area.inner();
}

void draw_centered(Buffer& buf, const Rect& area, std::string_view line) {
  if (area.empty()) return;
  const std::size_t width = display_width(line);
  // A line of width 4 in an area of 11 gets 3 blanks on its left; one too wide starts at the edge
  // and is cut.
  const std::size_t pad = width < area.width ? (area.width - width) / 2 : 0;
  buf.set_string(static_cast<std::uint16_t>(area.x + pad), area.y, line, area.width - pad, {});
}

ListItem ListItem::from_text(std::string_view text) {
  ListItem item{split_lines(text)};
  // An empty text still takes up one row.
  if (item.lines.empty()) item.lines.emplace_back();
  return item;
}

void draw_list(Buffer& buf, const Rect& area, std::span<const ListItem> items, ListState& state,
               const Highlight& highlight) {
  if (items.empty() || area.empty()) return;
  const auto [start, end] = items_bounds(items, state.selected, state.offset, area.height);
  state.offset = start;
  const bool has_selection = state.selected.has_value();
  const std::size_t symbol_width = display_width(highlight.symbol);
  const std::string blank(symbol_width, ' ');

  std::uint16_t y = area.y;
  // Runs to the bottom of the area, so an item that does not fit whole still shows its first rows.
  for (std::size_t i = start; i < items.size() && y < area.bottom(); ++i) {
    const bool is_selected = state.selected == i;
    const std::uint16_t first_row = y;
    for (const std::string& line : items[i].lines) {
      if (y >= area.bottom()) break;
      std::uint16_t x = area.x;
      if (has_selection) {
        // The other rows get blanks as wide as the symbol, which keeps all texts aligned.
        x = buf.set_string(x, y, is_selected ? highlight.symbol : blank, area.width, {});
      }
      buf.set_string(x, y, line, area.right() - x, {});
      ++y;
    }
    if (is_selected) {
      buf.set_style(Rect{area.x, first_row, area.width, static_cast<std::uint16_t>(y - first_row)},
                    highlight.style);
    }
  }
}

void draw_plain_list(Buffer& buf, const Rect& area, std::span<const ListItem> items) {
  ListState fresh;
  draw_list(buf, area, items, fresh, Highlight{});
}

void draw_tabs(Buffer& buf, const Rect& area, std::span<const std::string_view> titles,
               std::size_t selected, Style highlight, std::string_view pad) {
  if (area.empty()) return;
  std::uint16_t x = area.x;
  const std::uint16_t y = area.y;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (x >= area.right()) break;
    x = buf.set_string(x, y, pad, area.right() - x, {});
    if (x >= area.right()) break;
    const std::uint16_t title_x = x;
    x = buf.set_string(x, y, titles[i], area.right() - x, {});
    // Only the title is highlighted, not the padding around it.
    if (i == selected) {
      buf.set_style(Rect{title_x, y, static_cast<std::uint16_t>(x - title_x), 1}, highlight);
    }
    if (x >= area.right()) break;
    x = buf.set_string(x, y, pad, area.right() - x, {});
  }
}

}  // namespace tarnwick::ui
