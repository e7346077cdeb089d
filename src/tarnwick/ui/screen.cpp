#include "tarnwick/ui/screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "fsio/utf8.h"

namespace tarnwick::ui {

namespace {

// Synchronized output: the terminal shows the frame once it has all of it.
constexpr std::string_view SYNC_ON = "\x1b[?2026h";
constexpr std::string_view SYNC_OFF = "\x1b[?2026l";
constexpr std::string_view NORMAL = "\x1b[0m";
constexpr std::string_view REVERSED = "\x1b[0;7m";
// Unchanged cells between two changed ones that are sent again rather than moved over: a cursor
// move costs about as many bytes.
constexpr std::uint16_t MERGE_GAP = 4;

std::error_code size_error() { return std::error_code(errno, std::system_category()); }

void append_number(std::string& out, unsigned v) {
  char digits[8];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

// CUP: the cursor to column x, row y (both from 0).
void move_to(std::string& out, std::uint16_t x, std::uint16_t y) {
  out += "\x1b[";
  append_number(out, unsigned{y} + 1);
  out += ';';
  append_number(out, unsigned{x} + 1);
  out += 'H';
}

}  // namespace

std::expected<Rect, std::error_code> terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(size_error());
  return Rect{0, 0, ws.ws_col, ws.ws_row};
}

void compose_frame(const Buffer& shown, const Buffer& next, bool full, std::string& out) {
  const Rect area = next.area();
  full = full || shown.area() != area;
  static const Cell BLANK{};
  auto changed = [&](std::uint16_t x, std::uint16_t y) {
    return next.at(x, y) != (full ? BLANK : shown.at(x, y));
  };
  bool started = false;
  Style style{};  // the terminal's: every frame ends in the normal style
  auto start = [&] {
    if (started) return;
    started = true;
    out += SYNC_ON;
    if (full) {
      out += NORMAL;
      out += "\x1b[H\x1b[2J";
    }
  };
  if (full && !area.empty()) start();

  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    std::uint16_t x = area.x;
    while (x < area.right()) {
      if (!changed(x, y)) {
        ++x;
        continue;
      }
      // A run of cells to send: from a character's first cell, through every changed cell and
      // every short gap between two of them.
      std::uint16_t begin = x;
      while (begin > area.x && next.at(begin, y).is_continuation()) --begin;
      std::uint16_t end = static_cast<std::uint16_t>(x + 1);
      for (;;) {
        while (end < area.right() && changed(end, y)) ++end;
        std::uint16_t gap_end = end;
        while (gap_end < area.right() && gap_end - end < MERGE_GAP && !changed(gap_end, y)) {
          ++gap_end;
        }
        if (gap_end < area.right() && gap_end > end && changed(gap_end, y)) {
          end = gap_end;
          continue;
        }
        break;
      }
      start();
      move_to(out, static_cast<std::uint16_t>(begin - area.x),
              static_cast<std::uint16_t>(y - area.y));
      std::uint16_t c = begin;
      while (c < end) {
        const Cell& cell = next.at(c, y);
        if (cell.is_continuation()) {  // (a wide character cut by the area's left edge)
          ++c;
          continue;
        }
        if (cell.style != style) {
          out += cell.style.reversed ? REVERSED : NORMAL;
          style = cell.style;
        }
        for (std::uint8_t i = 0; i < cell.count; ++i) fsio::utf8::append(out, cell.chars[i]);
        std::uint16_t width = 1;
        while (c + width < area.right() &&
               next.at(static_cast<std::uint16_t>(c + width), y).is_continuation()) {
          ++width;
        }
        c = static_cast<std::uint16_t>(c + width);
        // Terminals do not all agree on the width of wide characters and of combining marks:
        // the cursor is put where the next cell is rather than left where the terminal moved it.
        if ((width > 1 || cell.count > 1) && c < end) {
          move_to(out, static_cast<std::uint16_t>(c - area.x),
                  static_cast<std::uint16_t>(y - area.y));
        }
      }
      x = std::max(c, end);
    }
  }
  if (!started) return;
  if (style != Style{}) out += NORMAL;
  out += SYNC_OFF;
}

std::expected<std::unique_ptr<Screen>, std::error_code> Screen::open(int out_fd) {
  auto out = TerminalOutput::open(out_fd);
  if (!out) return std::unexpected(out.error());
  return std::make_unique<Screen>(std::shared_ptr<TerminalOutput>(std::move(*out)));
}

Screen::Screen(std::shared_ptr<TerminalOutput> out) : out_(std::move(out)) {}

std::expected<bool, std::error_code> Screen::draw(const std::function<void(Buffer&)>& draw) {
  if (sending()) {
    if (auto sent = send_some(); !sent) return std::unexpected(sent.error());
    if (sending()) return false;
  }
  auto size = terminal_size(out_->fd());
  if (!size) return std::unexpected(size.error());
  next_.reset(*size);
  draw(next_);
  compose_frame(shown_, next_, full_, pending_);
  full_ = false;
  std::swap(shown_, next_);
  if (auto sent = send_some(); !sent) return std::unexpected(sent.error());
  return true;
}

std::expected<void, std::error_code> Screen::send_some() {
  if (!sending()) return {};
  auto n = out_->write_some(std::string_view(pending_).substr(sent_));
  if (!n) return std::unexpected(n.error());
  sent_ += *n;
  if (sent_ == pending_.size()) {
    pending_.clear();
    sent_ = 0;
  }
  return {};
}

WriteEnd Screen::finish(Clock::time_point deadline) {
  if (!sending()) return WriteEnd::Done;
  const WriteEnd end = out_->write_until(std::string_view(pending_).substr(sent_), deadline, -1,
                                         nullptr, std::chrono::milliseconds(32), true);
  if (end == WriteEnd::Done) {
    pending_.clear();
    sent_ = 0;
  }
  return end;
}

void Screen::redraw_all(std::string_view prefix) {
  pending_ += prefix;
  full_ = true;
}

}  // namespace tarnwick::ui
