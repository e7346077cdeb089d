#pragma once
// The few widgets the screen is made of, each drawing into a Buffer within an area and clipping
// whatever does not fit: a bordered block with a title, a list that keeps its view state between
// frames (highlighted item, scroll offset), a tab bar, and a centred line.
//
//   Rect inner = draw_block(buf, area, " [ DEVICES ] ");
//   draw_list(buf, inner, items, state, Highlight{Style::reversed_video(), "> "});

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/ui/cell_buffer.h"

namespace tarnwick::ui {

// Draws all four borders in the plain single-line set and `title` (if any) on the top border,
// from the second column on and cut before the top right corner. Returns the inner area.
Rect draw_block(Buffer& buf, const Rect& area, std::string_view title = {});

// Draws `line` centred in the first row of `area` (the odd column going to the right), cut at the
// area's edges when it is wider.
void draw_centered(Buffer& buf, const Rect& area, std::string_view line);

// One list entry: one row per line.
struct ListItem {
  std::vector<std::string> lines;

  // The text split at line feeds, a carriage return before a line feed dropped and a final line
  // feed ending the last line rather than starting another; an empty text is one empty line.
  static ListItem from_text(std::string_view text);
  std::size_t height() const { return lines.size(); }
};

// What a list keeps from one frame to the next.
struct ListState {
  std::optional<std::size_t> selected;  // the highlighted item
  std::size_t offset = 0;               // the first item shown

  // Highlights `item`; highlighting nothing also scrolls back to the top.
  void select(std::optional<std::size_t> item) {
    selected = item;
    if (!item) offset = 0;
  }
};

struct Highlight {
  Style style;
  std::string_view symbol;  // drawn on every row of the highlighted item
};

// Draws the items from the top of `area`, starting at the state's offset moved as little as needed
// to show the highlighted item whole (when it fits); stores that offset back. While an item is
// highlighted, every row starts with the highlight symbol or as many blanks, and the highlighted
// item's rows take the highlight style across the area's width. Rows past the area's bottom are
// cut off.
void draw_list(Buffer& buf, const Rect& area, std::span<const ListItem> items, ListState& state,
               const Highlight& highlight);

// A list without highlight, always from its first item: lines of text filling an area.
void draw_plain_list(Buffer& buf, const Rect& area, std::span<const ListItem> items);

// Draws the titles in one row, each between `pad` before and after it and without dividers; the
// selected title (not its padding) takes `highlight`. What does not fit is cut at the right edge.
void draw_tabs(Buffer& buf, const Rect& area, std::span<const std::string_view> titles,
               std::size_t selected, Style highlight, std::string_view pad);

}  // namespace tarnwick::ui
