/*
 * Formats times and text for the terminal views and keeps no state between calls. Where characters
 * matter, the text is walked through fsio::utf8::decode, and a byte that does not decode counts as
 * one character that is not white space. trim() and split_white_space() share such a walk and
 * return views into the caller's text, which must outlive them. bullet_wrap() builds on
 * split_white_space(), while table() collects and measures its cells before it writes a row.
 */
#include "tarnwick/ui/format.h"

#include <fmt/format.h>

#include <algorithm>

#include "fsio/utf8.h"

namespace tarnwick::ui {

namespace {

// The characters of UTF-8 text, counted as Unicode scalar values (bytes that are not UTF-8 count
// one each).
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // A failed decode must still move on by one byte, or the loop would not end on malformed text.
    if (!fsio::utf8::decode(text, at)) ++at;
    ++n;
  }
  return n;
}

}  // namespace

std::string time_of_day(const LocalDateTime& t) {
  using namespace std::chrono;
  const auto local = t.local();
  // floor rounds down to local midnight even before the epoch, so the remainder is never negative.
  // Seven milliseconds after 09:05:03 give "09:05:03.007".
  const auto day = floor<days>(local);
  const hh_mm_ss<milliseconds> clock(local - day);
  std::string out = fmt::format("{:02}:{:02}:{:02}", clock.hours().count(), clock.minutes().count(),
                                clock.seconds().count());
  if (clock.subseconds().count() != 0) out += fmt::format(".{:03}", clock.subseconds().count());
  return out;
}

std::string local_date(const LocalDateTime& t) {
  using namespace std::chrono;
  const year_month_day date(floor<days>(t.local()));
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

bool is_white_space(char32_t c) {
  // The range that starts at 0x2000 stops before the zero width space 0x200B, which therefore
  // counts as text.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Calls f(begin, end, is_space) for every character of the text, with its byte range.
template <class F>
void for_each_char_spacing(std::string_view text, F f) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t begin = at;
    const std::optional<char32_t> c = fsio::utf8::decode(text, at);
    if (!c) ++at;
    f(begin, at, c && is_white_space(*c));
  }
}

}  // namespace

std::string_view trim(std::string_view text) {
  // The start values are crossed, so empty or all-blank text fails the final test and gives an
  // empty view. For "  ab c " they end as 2 and 6, which keeps the inner blank.
  std::size_t first = text.size();
  std::size_t last = 0;
  for_each_char_spacing(text, [&](std::size_t begin, std::size_t end, bool space) {
    if (space) return;
    first = std::min(first, begin);
    last = end;
  });
  return first < last ? text.substr(first, last - first) : std::string_view{};
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open.
  std::size_t word_begin = std::string_view::npos;
  for_each_char_spacing(text, [&](std::size_t begin, std::size_t, bool space) {
    if (space && word_begin != std::string_view::npos) {
      words.push_back(text.substr(word_begin, begin - word_begin));
      word_begin = std::string_view::npos;
    } else if (!space && word_begin == std::string_view::npos) {
      word_begin = begin;
    }
  });
  // A word that touches the end of the text has no white space after it to close it.
  if (word_begin != std::string_view::npos) words.push_back(text.substr(word_begin));
  return words;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return at the very end of the text stays: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// With width 10, "ab cde fgh" starts with room 7 after "ab "; "cde " leaves 3, and "fgh" needs 4,
// so it opens the next line. The two characters of the bullet or indent are not counted in the
// width.
std::string bullet_wrap(std::string_view text, std::size_t width) {
  const std::vector<std::string_view> words = split_white_space(text);
  std::string out = "- ";
  if (words.empty()) return out + "\n";
  std::size_t room = 0;
  // Starts a line with `word`; false when the word alone does not fit and the text ends there.
  auto start_line = [&](std::string_view word) {
    if (word.size() + 1 >= width) {
      out += "...\n";
      return false;
    }
    out += word;
    out += ' ';
    room = width - word.size() - 1;
    return true;
  };
  if (!start_line(words.front())) return out;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].size() + 1 >= room) {
      out += "\n  ";
      if (!start_line(words[i])) return out;
    } else {
      out += words[i];
      out += ' ';
      // The test above keeps the needed bytes strictly below the room, so this unsigned value
      // cannot wrap and stays at least 1.
      room -= words[i].size() + 1;
    }
  }
  return out + "\n";
}

std::string table(std::span<const Column> columns, std::size_t rows) {
  std::vector<std::vector<std::string>> cells(columns.size());
  std::vector<std::size_t> widths(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    widths[c] = columns[c].header.size();
    for (std::size_t r = 0; r < rows; ++r) {
      cells[c].push_back(columns[c].cell(r));
      widths[c] = std::max(widths[c], cells[c].back().size());
    }
  }
  std::string out;
  auto row = [&](auto text_of) {
    out += '|';
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::string_view text = text_of(c);
      out += ' ';
      out += text;
      // A header "é" has two bytes but one character, so its column is 2 wide and it gets one
      // blank of padding.
      out.append(widths[c] - std::min(widths[c], char_count(text)), ' ');
      out += " |";
    }
    out += '\n';
  };
  row([&](std::size_t c) { return columns[c].header; });
  std::vector<std::string> dashes;
  for (std::size_t w : widths) dashes.emplace_back(w, '-');
  // The return type is spelled out because a deduced one would be a std::string copy, and the view
  // taken of it in `row` would dangle.
  row([&](std::size_t c) -> std::string_view { return dashes[c]; });
  for (std::size_t r = 0; r < rows; ++r) {
    row([&](std::size_t c) -> std::string_view { return cells[c][r]; });
  }
  return out;
}

}  // namespace tarnwick::ui
