/*
 * Draws each widget into a small in-memory Buffer and compares whole rows: rows() gives the text,
 * style_rows() a parallel map with R for a reversed cell and a dot for a plain one. The scrolling
 * tests pass one ListState through several draws, because the offset one draw stores is where the
 * next one starts. The last tests go below the widgets, to how the Buffer places characters by
 * display width and how split shares out an area.
 */
#include "tarnwick/ui/widgets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/ui/layout.h"

namespace tarnwick::ui {
namespace {

using Rows = std::vector<std::string>;

class Widgets : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the character type setting is in place before a
  // Buffer is filled.
  static void SetUpTestSuite() { ASSERT_TRUE(use_utf8_ctype()); }
};

// The items own copies of their lines, so the texts need not outlive the call.
std::vector<ListItem> items_of(std::initializer_list<std::string_view> texts) {
  std::vector<ListItem> items;
  for (std::string_view t : texts) items.push_back(ListItem::from_text(t));
  return items;
}

const Highlight ARROW{Style::reversed_video(), "> "};

TEST_F(Widgets, BlockDrawsPlainBordersAndItsTitleLeftAligned) {
  Buffer buf(Rect{0, 0, 16, 4});
  // The title takes 13 of the 14 columns between the corners, which leaves one column of border
  // line after it.
  const Rect inner = draw_block(buf, buf.area(), " [ DEVICES ] ");
  EXPECT_EQ(inner, (Rect{1, 1, 14, 2}));
  EXPECT_EQ(buf.rows(), (Rows{
                            "┌ [ DEVICES ] ─┐",
                            "│              │",
                            "│              │",
                            "└──────────────┘",
                        }));
  // A title wider than the border is cut before the corner; tiny blocks keep their corners.
  Buffer narrow(Rect{0, 0, 8, 3});
  // Six columns lie between the corners, so the title ends after "DEV".
  draw_block(narrow, narrow.area(), " [ DEVICES ] ");
  EXPECT_EQ(narrow.rows(), (Rows{"┌ [ DEV┐", "│      │", "└──────┘"}));
  Buffer tiny(Rect{0, 0, 1, 1});
  EXPECT_TRUE(draw_block(tiny, tiny.area(), "x").empty());
  EXPECT_EQ(tiny.rows(), (Rows{"┌"}));
}

TEST_F(Widgets, ListWithoutHighlightReservesNoSymbolColumns) {
  Buffer buf(Rect{0, 0, 6, 3});
  ListState state;
  const auto items = items_of({"alpha", "---", "a very long name"});
  // Nothing is selected, so the text has all six columns and "a very" fits exactly.
  draw_list(buf, buf.area(), items, state, ARROW);
  EXPECT_EQ(buf.rows(), (Rows{"alpha ", "---   ", "a very"}));
  EXPECT_EQ(buf.style_rows(), (Rows{"......", "......", "......"}));
}

TEST_F(Widgets, HighlightedItemGetsTheSymbolAndReversedRowsOthersGetBlanks) {
  Buffer buf(Rect{0, 0, 8, 4});
  ListState state;
  state.select(1);
  const auto items = items_of({"alpha", "two\nrows", "gamma-long"});
  // The symbol takes two of the eight columns on every row, which leaves six for text:
  // "gamma-long" stops at "gamma-".
  draw_list(buf, buf.area(), items, state, ARROW);
  EXPECT_EQ(buf.rows(), (Rows{"  alpha ", "> two   ", "> rows  ", "  gamma-"}));
  EXPECT_EQ(buf.style_rows(), (Rows{"........", "RRRRRRRR", "RRRRRRRR", "........"}));
}

TEST_F(Widgets, ListScrollsJustEnoughAndKeepsItsOffset) {
  const auto items = items_of({"a", "b", "c", "d", "e", "f"});
  ListState state;
  Buffer buf(Rect{0, 0, 3, 3});

  state.select(4);  // below the visible part: scrolled until it is the last row
  // Three rows ending with item 4 start at item 2.
  draw_list(buf, buf.area(), items, state, ARROW);
  EXPECT_EQ(state.offset, 2u);
  EXPECT_EQ(buf.rows(), (Rows{"  c", "  d", "> e"}));

  state.select(3);  // already visible: the offset stays
  buf.reset(buf.area());
  draw_list(buf, buf.area(), items, state, ARROW);
  EXPECT_EQ(state.offset, 2u);
  EXPECT_EQ(buf.rows(), (Rows{"  c", "> d", "  e"}));

  state.select(0);  // above: scrolled up to it
  buf.reset(buf.area());
  draw_list(buf, buf.area(), items, state, ARROW);
  EXPECT_EQ(state.offset, 0u);
  EXPECT_EQ(buf.rows(), (Rows{"> a", "  b", "  c"}));

  state.select(std::nullopt);  // no highlight: back to the top, no symbol column
  // The call above has already cleared the offset, so it is set by hand: the next call must clear
  // it even though nothing was selected before.
  state.offset = 3;
  state.select(std::nullopt);
  EXPECT_EQ(state.offset, 0u);
}

TEST_F(Widgets, MultiLineItemsScrollWhole) {
  const auto items = items_of({"one", "two\nlines", "three\nrows\nhere", "four"});
  ListState state;
  state.select(2);
  Buffer buf(Rect{0, 0, 8, 4});
  // Items 0 to 2 need 1 + 2 + 3 = 6 rows and the area has 4. Starting at item 1 still needs 5,
  // starting at item 2 needs 3, and the row left over goes to "four".
  draw_list(buf, buf.area(), items, state, ARROW);
  // Scrolled until the highlighted item shows whole, every row with the symbol.
  EXPECT_EQ(state.offset, 2u);
  EXPECT_EQ(buf.rows(), (Rows{"> three ", "> rows  ", "> here  ", "  four  "}));
  EXPECT_EQ(buf.style_rows(), (Rows{"RRRRRRRR", "RRRRRRRR", "RRRRRRRR", "........"}));

  // An item taller than the list shows its first rows.
  state.select(1);
  Buffer low(Rect{0, 0, 8, 1});
  // The offset comes in as 2 from the draw above and moves back up to 1.
  draw_list(low, low.area(), items, state, ARROW);
  EXPECT_EQ(state.offset, 1u);
  EXPECT_EQ(low.rows(), (Rows{"> two   "}));
}

TEST_F(Widgets, PlainListShowsTheFirstLinesAndCutsTheRest) {
  Buffer buf(Rect{0, 0, 5, 2});
  // The first item's two lines fill both rows, so "later" is not reached.
  draw_plain_list(buf, buf.area(), items_of({"12:00:01: x\ny", "later"}));
  EXPECT_EQ(buf.rows(), (Rows{"12:00", "y    "}));
  Buffer none(Rect{0, 0, 5, 0});
  draw_plain_list(none, none.area(), items_of({"a"}));
  EXPECT_TRUE(none.rows().empty());
}

TEST_F(Widgets, ItemTextSplitsAtLineFeeds) {
  // In "b\r" the carriage return stays because no line feed follows it.
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\r", {"a", "", "b\r"}},
      {"\n", {""}},
  };
  for (const auto& [text, lines] : cases) {
    EXPECT_EQ(ListItem::from_text(text).lines, lines) << testing::PrintToString(text);
  }
}

TEST_F(Widgets, TabsArePaddedWithoutDividersAndHighlightOnlyTheTitle) {
  const std::string_view titles[] = {"[ INFO ]", "[ LOGS ]", "[ ENDPOINTS ]"};
  Buffer buf(Rect{0, 0, 36, 1});
  // The first tab takes 1 + 8 + 1 = 10 columns and the second one's padding column 10, so the
  // reversed cells are columns 11 to 18.
  draw_tabs(buf, buf.area(), titles, 1, Style::reversed_video(), " ");
  EXPECT_EQ(buf.rows(), (Rows{" [ INFO ]  [ LOGS ]  [ ENDPOINTS ]  "}));
  EXPECT_EQ(buf.style_rows(), (Rows{"...........RRRRRRRR................."}));
  Buffer cut(Rect{0, 0, 14, 1});
  // The selected third title would start at column 21, past the edge, so no cell is reversed.
  draw_tabs(cut, cut.area(), titles, 2, Style::reversed_video(), " ");
  EXPECT_EQ(cut.rows(), (Rows{" [ INFO ]  [ L"}));
  EXPECT_EQ(cut.style_rows(), (Rows{".............."}));
}

TEST_F(Widgets, TextIsClippedByDisplayWidthWithWideCharactersTakingTwoCells) {
  Buffer buf(Rect{0, 0, 5, 4});
  EXPECT_EQ(buf.set_string(0, 0, "日本語", 5, {}), 4);  // the third would need columns 5 and 6
  EXPECT_EQ(buf.set_string(0, 1, "ab日本", 5, {}), 4);
  EXPECT_EQ(buf.set_string(0, 2, "e\u0301tude-long", 5, {}), 5);  // the accent joins the e
  // Only the escape byte itself goes; the printable "[2J" after it stays as text. The limit of 99
  // exceeds the row, whose five columns still bound the result.
  EXPECT_EQ(buf.set_string(0, 3, "a\x1b[2Jb\xff", 99, {}), 5);    // escapes dropped, bad byte
  EXPECT_EQ(buf.rows(), (Rows{"日本 ", "ab日 ", "e\u0301tude", "a[2Jb"}));
  EXPECT_EQ(buf.at(1, 0).symbol(), "");  // the right half of 日
  // 2 + 2 for the wide characters, 0 for the accent, 1 for x and 0 for the control character.
  EXPECT_EQ(display_width("日本\u0301x\x07"), 5u);

  // Overwriting half of a wide character blanks its other half.
  buf.set_string(1, 0, "x", 1, {});
  // Column 2 is the left half of 日, so column 3 goes blank; in row 0 the x hit a right half and
  // column 0 went blank.
  buf.set_string(2, 1, "y", 1, {});
  EXPECT_EQ(buf.rows()[0], " x本 ");
  EXPECT_EQ(buf.rows()[1], "aby  ");
}

TEST_F(Widgets, CenteredLineTakesTheSpareColumnsOnItsRight) {
  Buffer buf(Rect{0, 0, 15, 2});
  // 15 - 12 leaves three spare columns: one on the left, two on the right.
  draw_centered(buf, Rect{0, 0, 15, 1}, "[ TARNWICK ]");
  draw_centered(buf, Rect{0, 1, 4, 1}, "[ TARNWICK ]");
  EXPECT_EQ(buf.rows(), (Rows{" [ TARNWICK ]  ", "[ TA           "}));
}

TEST_F(Widgets, SplitServesExactLengthsFirstAndShrinksToZero) {
  using C = Constraint;
  const Rect area{0, 0, 20, 10};
  EXPECT_EQ(split(area, Direction::Vertical, std::array{C::length(1), C::min(0)}),
            (std::array{Rect{0, 0, 20, 1}, Rect{0, 1, 20, 9}}));
  EXPECT_EQ(split(area, Direction::Horizontal, std::array{C::length(16), C::min(0)}),
            (std::array{Rect{0, 0, 16, 10}, Rect{16, 0, 4, 10}}));
  // One row for two lengths: the first takes it, the second gets none and sits at the bottom edge,
  // y = 4.
  EXPECT_EQ(split(Rect{2, 3, 5, 1}, Direction::Vertical,
                  std::array{C::min(0), C::length(1), C::length(1)}),
            (std::array{Rect{2, 3, 5, 0}, Rect{2, 3, 5, 1}, Rect{2, 4, 5, 0}}));
  EXPECT_EQ(split(Rect{0, 0, 0, 0}, Direction::Vertical, std::array{C::length(1), C::min(0)}),
            (std::array{Rect{0, 0, 0, 0}, Rect{0, 0, 0, 0}}));
}

}  // namespace
}  // namespace tarnwick::ui
