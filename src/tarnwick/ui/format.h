#pragma once
// The text helpers of the device view: times of day, white space as Unicode defines it, the
// bullet re-flow of printed types and the path tables.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/state/uuid7.h"

namespace tarnwick::ui {

// "HH:MM:SS" of the local time, with ".mmm" after it when the milliseconds are not zero.
std::string time_of_day(const LocalDateTime& t);
// "YYYY-MM-DD" of the local date.
std::string local_date(const LocalDateTime& t);

// Unicode White_Space.
bool is_white_space(char32_t c);
// The text without leading and trailing white space.
std::string_view trim(std::string_view text);
// The words between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text);
// The text's lines at line feeds, each without a carriage return before its line feed; a final
// line feed ends the last line rather than starting another.
std::vector<std::string> split_lines(std::string_view text);

// The words of `text` flowed into lines after "- " (later lines after two blanks), each word
// followed by one blank, a line ending before the word whose byte length plus one reaches the
// room left of `width`; a first word of a line that alone reaches `width` ends it all with
// "...". Ends with a line feed.
std::string bullet_wrap(std::string_view text, std::size_t width);

// A text table: a header row, a row of dashes and one row per entry, columns between "| " and
// " |", each as wide as its longest text in bytes and padded by characters.
struct Column {
  std::string_view header;
  std::function<std::string(std::size_t row)> cell;
};
std::string table(std::span<const Column> columns, std::size_t rows);

}  // namespace tarnwick::ui
