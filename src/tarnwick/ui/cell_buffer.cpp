/*
 * Turns UTF-8 text into a row-major grid of terminal cells, clipped to an area given in absolute
 * coordinates. Measuring and writing share one decoding loop, so the width computed for a text
 * matches the columns it takes when there is room for it. Writing places each spacing character in
 * a lead cell, marks the following column of a wide one as a continuation, and attaches zero-width
 * marks to the last lead cell. Widths come from the C library, so the process needs a UTF-8
 * LC_CTYPE before text is measured or written.
 */
#include "tarnwick/ui/cell_buffer.h"

#include <langinfo.h>
#include <wchar.h>

#include <algorithm>
#include <clocale>
#include <limits>

#include "fsio/utf8.h"

namespace tarnwick::ui {

namespace {

constexpr char32_t REPLACEMENT = U'\uFFFD';

// Calls f(character, width) for every character of the text that is drawn: control characters
// are left out, bytes that are not UTF-8 become U+FFFD.
template <class F>
void for_each_drawn_char(std::string_view text, F f) {
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t c = REPLACEMENT;
    if (std::optional<char32_t> decoded = fsio::utf8::decode(text, at)) {
      c = *decoded;
    } else {
      // Skipping a single byte lets decoding pick up again at the next one, so a bad byte costs
      // one U+FFFD and not the rest of the text.
      ++at;
    }
    // The character itself is swapped here, not just its width, so the cell stores what is really
    // drawn in the one column counted for it.
    if (c >= 0xA0 && ::wcwidth(static_cast<wchar_t>(c)) < 0) c = REPLACEMENT;
    const int width = char_width(c);
    if (width < 0) continue;
    if (!f(c, width)) return;
  }
}

}  // namespace

// The sum is taken in unsigned and then capped: x 65530 with width 10 gives 65535, where 16 bits
// would wrap to 4.
std::uint16_t Rect::right() const {
  return static_cast<std::uint16_t>(
      std::min<unsigned>(unsigned{x} + width, std::numeric_limits<std::uint16_t>::max()));
}

std::uint16_t Rect::bottom() const {
  return static_cast<std::uint16_t>(
      std::min<unsigned>(unsigned{y} + height, std::numeric_limits<std::uint16_t>::max()));
}

Rect Rect::inner() const {
  // Handled apart because width - 2 would wrap to a huge value for a width of 0 or 1.
  if (width < 2 || height < 2) {
    return Rect{static_cast<std::uint16_t>(x + std::min<std::uint16_t>(width, 1)),
                static_cast<std::uint16_t>(y + std::min<std::uint16_t>(height, 1)), 0, 0};
  }
  return Rect{static_cast<std::uint16_t>(x + 1), static_cast<std::uint16_t>(y + 1),
              static_cast<std::uint16_t>(width - 2), static_cast<std::uint16_t>(height - 2)};
}

Rect Rect::intersection(const Rect& other) const {
  const std::uint16_t x1 = std::max(x, other.x);
  const std::uint16_t y1 = std::max(y, other.y);
  const std::uint16_t x2 = std::min(right(), other.right());
  const std::uint16_t y2 = std::min(bottom(), other.bottom());
  // Edges are exclusive, so areas that only touch do not meet: columns 0 to 3 and 4 to 7 give x1 =
  // x2 = 4.
  if (x2 <= x1 || y2 <= y1) return Rect{x1, y1, 0, 0};
  return Rect{x1, y1, static_cast<std::uint16_t>(x2 - x1), static_cast<std::uint16_t>(y2 - y1)};
}

std::string Cell::symbol() const {
  std::string out;
  for (std::uint8_t i = 0; i < count; ++i) fsio::utf8::append(out, chars[i]);
  return out;
}

bool use_utf8_ctype() {
  auto is_utf8 = [] {
    const std::string_view codeset = ::nl_langinfo(CODESET);
    return codeset == "UTF-8";
  };
  // The codeset is read only after setlocale succeeds, since it describes the locale then in
  // force.
  if (std::setlocale(LC_CTYPE, "") != nullptr && is_utf8()) return true;
  return std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr && is_utf8();
}

int char_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return -1;
  if (c < 0x7F) return 1;
  const int w = ::wcwidth(static_cast<wchar_t>(c));
  // Unassigned and other unprintable characters are shown as U+FFFD, one column.
  return w < 0 ? 1 : w;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for_each_drawn_char(text, [&](char32_t, int w) {
    width += static_cast<std::size_t>(w);
    return true;
  });
  return width;
}

Buffer::Buffer(Rect area) { reset(area); }

void Buffer::reset(Rect area) {
  area_ = area;
  cells_.assign(std::size_t{area.width} * area.height, Cell{});
}

// There is no bounds check. With an area at (10, 5) that is 40 wide, (12, 6) is index 1 * 40 + 2 =
// 42.
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
  return cells_[std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width +
                static_cast<std::uint16_t>(x - area_.x)];
}

Cell& Buffer::cell(std::uint16_t x, std::uint16_t y) {
  return const_cast<Cell&>(static_cast<const Buffer&>(*this).at(x, y));
}

// The caller must have checked that all `width` columns fit. Neighbours are repaired before the
// new cells are written, while the old continuation marks still show what is cut: with a wide
// character in columns 2 and 3, writing at 3 blanks 2, and writing a narrow one at 2 blanks 3.
void Buffer::put(std::uint16_t x, std::uint16_t y, char32_t c, int width, Style style) {
  // A wide character cut in two loses both halves.
  if (cell(x, y).is_continuation() && x > area_.x)
    cell(x - 1, y) = Cell{{U' '}, 1, cell(x - 1, y).style};
  const std::uint16_t end = static_cast<std::uint16_t>(x + width);
  if (end < area_.right() && cell(end, y).is_continuation()) {
    cell(end, y) = Cell{{U' '}, 1, cell(end, y).style};
  }
  Cell& lead = cell(x, y);
  // Clearing the leftover marks matters beyond drawing: cell equality compares the whole array,
  // including entries past `count`.
  lead.chars = {};
  lead.chars[0] = c;
  lead.count = 1;
  // Patching only adds, so new text keeps reversed video already set on the cell; reset() clears
  // it.
  lead.style = lead.style.patch(style);
  for (std::uint16_t i = 1; i < width; ++i) {
    Cell& half = cell(static_cast<std::uint16_t>(x + i), y);
    half.chars = {};
    half.count = 0;
    half.style = half.style.patch(style);
  }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 std::size_t max_width, Style style) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x || x >= area_.right()) return x;
  std::size_t room = std::min<std::size_t>(area_.right() - x, max_width);
  std::uint16_t at = x;
  bool have_last = false;
  std::uint16_t last = x;
  for_each_drawn_char(text, [&](char32_t c, int width) {
    // Marks use up no room, so they still join a character that filled the last column. One with
    // no character before it in this text is dropped, as are those beyond the cell's capacity.
    if (width == 0) {
      // A combining mark joins the character before it, while there is room for it.
      if (have_last) {
        Cell& prev = cell(last, y);
        if (prev.count < Cell::MAX_CHARS) prev.chars[prev.count++] = c;
      }
      return true;
    }
    // With 3 columns of room, two wide characters write only the first: 1 column is left, the
    // second needs 2, and the walk stops.
    if (static_cast<std::size_t>(width) > room) return false;
    put(at, y, c, width, style);
    have_last = true;
    last = at;
    at = static_cast<std::uint16_t>(at + width);
    room -= static_cast<std::size_t>(width);
    return true;
  });
  return at;
}

void Buffer::set_style(const Rect& area, Style style) {
  // Clipping first keeps the unchecked cell access below within the grid.
  const Rect r = area.intersection(area_);
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    for (std::uint16_t x = r.x; x < r.right(); ++x)
      cell(x, y).style = cell(x, y).style.patch(style);
  }
}

std::vector<std::string> Buffer::rows() const {
  std::vector<std::string> out;
  for (std::uint16_t y = area_.y; y < area_.bottom(); ++y) {
    std::string row;
    // A wide character adds one symbol for two columns, so a row can hold fewer characters than
    // the area is wide.
    for (std::uint16_t x = area_.x; x < area_.right(); ++x) row += at(x, y).symbol();
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<std::string> Buffer::style_rows() const {
  std::vector<std::string> out;
  for (std::uint16_t y = area_.y; y < area_.bottom(); ++y) {
    std::string row;
    for (std::uint16_t x = area_.x; x < area_.right(); ++x)
      row += at(x, y).style.reversed ? 'R' : '.';
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tarnwick::ui
