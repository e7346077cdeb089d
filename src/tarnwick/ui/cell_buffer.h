#pragma once
// The grid of cells a frame is drawn into: one cell per terminal column and row, each holding what
// the terminal shows there and its style. Widgets write text into it; the screen sends the
// cells that differ from the last frame.
//
//   Buffer buf(Rect{0, 0, 40, 10});
//   buf.set_string(0, 0, "日本 text", 40, Style{});   // 日 and 本 take two columns each
//   buf.set_style(Rect{0, 0, 40, 1}, Style::reversed_video());
//
// Text is measured in display columns (wcwidth of the process's UTF-8 LC_CTYPE, the measure the
// terminal library uses too): wide characters take two cells, the second one a continuation cell;
// combining marks join the character before them. Control characters are dropped, so text from
// devices can never send commands of its own to the terminal; bytes that are not UTF-8 show as
// U+FFFD. Writes outside the buffer's area are clipped, never an error.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::ui {

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  std::uint16_t left() const { return x; }
  std::uint16_t top() const { return y; }
  // One past the last column and row; saturates instead of wrapping.
  std::uint16_t right() const;
  std::uint16_t bottom() const;
  bool empty() const { return width == 0 || height == 0; }
  // The area one cell in from every side (empty when there is no room).
  Rect inner() const;
  // The overlap of the two areas (empty when they do not meet).
  Rect intersection(const Rect& other) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Style {
  bool reversed = false;

  static constexpr Style reversed_video() { return Style{true}; }
  // This style with the modifiers of `other` added.
  Style patch(Style other) const { return Style{reversed || other.reversed}; }
  friend bool operator==(Style, Style) = default;
};

// What one cell shows: a spacing character and up to three combining marks after it, or nothing
// when it is the right half of a wide character that starts in the cell to its left.
struct Cell {
  static constexpr std::size_t MAX_CHARS = 4;

  std::array<char32_t, MAX_CHARS> chars{U' '};
  std::uint8_t count = 1;  // 0 for the right half of a wide character
  Style style;

  bool is_continuation() const { return count == 0; }
  // The cell's characters as UTF-8 (empty for a continuation cell).
  std::string symbol() const;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// Sets LC_CTYPE from the environment, or to C.UTF-8 when that is not a UTF-8 locale, since the
// screen is always written in UTF-8. Call it before other threads use the C library's locale
// (setlocale is not thread-safe). False when no UTF-8 locale is available.
bool use_utf8_ctype();

// Columns a character takes: 0 for combining marks and other zero-width characters, 2 for wide
// ones, 1 otherwise; -1 for control characters.
int char_width(char32_t c);
// Columns the UTF-8 text takes when written with set_string.
std::size_t display_width(std::string_view text);

class Buffer {
 public:
  explicit Buffer(Rect area = {});

  const Rect& area() const { return area_; }
  // The cell at absolute position (x, y), which must lie within the area.
  const Cell& at(std::uint16_t x, std::uint16_t y) const;

  // Blanks every cell and takes on `area` (the size of the terminal at this frame).
  void reset(Rect area);

  // Writes `text` from (x, y) on, at most `max_width` columns and never past the area's right
  // edge; a wide character that would not fit whole is left out along with everything after it.
  // Returns the column after the last one written.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                           std::size_t max_width, Style style);
  // Adds `style` to every cell of `area` (clipped to the buffer).
  void set_style(const Rect& area, Style style);

  // The rows as text, for tests and captures: each cell's symbol, continuation cells adding
  // nothing.
  std::vector<std::string> rows() const;
  // One character per cell: 'R' where reversed video is on, '.' elsewhere.
  std::vector<std::string> style_rows() const;

 private:
  Cell& cell(std::uint16_t x, std::uint16_t y);
  // Puts a spacing character of `width` columns at (x, y), repairing wide characters it cuts.
  void put(std::uint16_t x, std::uint16_t y, char32_t c, int width, Style style);

  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace tarnwick::ui
