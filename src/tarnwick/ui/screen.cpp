#include "tarnwick/ui/screen.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarnwick::ui {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::expected<Rect, std::error_code> terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(last_error());
  return Rect{0, 0, ws.ws_col, ws.ws_row};
}

struct Screen::Impl {
  int out_fd = -1;
  FILE* out = nullptr;
  FILE* in = nullptr;
  SCREEN* screen = nullptr;
  Buffer shown;  // what the terminal shows (as far as the last frame went)
  Buffer next;

  ~Impl() {
    if (screen != nullptr) {
      // Frees ncurses' state without endwin, which would change the terminal's modes and leave
      // the alternate screen: the terminal's owner restores it.
      ::delscreen(screen);
    }
    if (out != nullptr) std::fclose(out);
    if (in != nullptr) std::fclose(in);
  }
};

Screen::Screen(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Screen::~Screen() = default;

std::expected<std::unique_ptr<Screen>, std::error_code> Screen::open(int out_fd) {
  auto impl = std::make_unique<Impl>();
  impl->out_fd = out_fd;
  auto size = terminal_size(out_fd);
  if (!size) return std::unexpected(size.error());
  const int own_fd = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 0);
  if (own_fd < 0) return std::unexpected(last_error());
  impl->out = ::fdopen(own_fd, "w");
  if (impl->out == nullptr) {
    const std::error_code e = last_error();
    ::close(own_fd);
    return std::unexpected(e);
  }
  // ncurses wants an input stream; it never gets to read the terminal.
  impl->in = std::fopen("/dev/null", "re");
  if (impl->in == nullptr) return std::unexpected(last_error());

  // newterm sets its own terminal modes (cbreak, signals on): the modes the terminal's owner set
  // are put back right after.
  termios modes{};
  const bool have_modes = ::tcgetattr(out_fd, &modes) == 0;
  const char* term = std::getenv("TERM");
  impl->screen = ::newterm(term != nullptr && *term != '\0' ? term : "xterm", impl->out, impl->in);
  if (have_modes) ::tcsetattr(out_fd, TCSANOW, &modes);
  if (impl->screen == nullptr) return std::unexpected(std::make_error_code(std::errc::io_error));
  ::set_term(impl->screen);
  // No typeahead check: a pending key must not hold back the frame.
  ::typeahead(-1);
  ::curs_set(0);
  ::leaveok(stdscr, TRUE);
  ::scrollok(stdscr, FALSE);
  return std::unique_ptr<Screen>(new Screen(std::move(impl)));
}

std::expected<void, std::error_code> Screen::draw(const std::function<void(Buffer&)>& draw) {
  Impl& s = *impl_;
  auto size = terminal_size(s.out_fd);
  if (!size) return std::unexpected(size.error());
  const bool resized = size->width != s.shown.area().width || size->height != s.shown.area().height;
  s.next.reset(*size);
  draw(s.next);
  if (size->empty()) {
    s.shown.reset(*size);
    return {};
  }
  if (resized) {
    resize_term(size->height, size->width);
    ::clearok(curscr, TRUE);
  }
  for (std::uint16_t y = 0; y < size->height; ++y) {
    bool same = !resized;
    for (std::uint16_t x = 0; same && x < size->width; ++x)
      same = s.next.at(x, y) == s.shown.at(x, y);
    if (same) continue;
    // The whole row is written again, so that wide characters that come and go leave nothing
    // behind; ncurses still sends only the cells that changed.
    for (std::uint16_t x = 0; x < size->width; ++x) {
      const Cell& cell = s.next.at(x, y);
      if (cell.is_continuation()) continue;
      wchar_t text[Cell::MAX_CHARS + 1] = {};
      for (std::uint8_t i = 0; i < cell.count; ++i) text[i] = static_cast<wchar_t>(cell.chars[i]);
      cchar_t cc;
      ::setcchar(&cc, text, cell.style.reversed ? A_REVERSE : A_NORMAL, 0, nullptr);
      mvwadd_wch(stdscr, y, x, &cc);
    }
  }
  ::wnoutrefresh(stdscr);
  if (::doupdate() == ERR) return std::unexpected(std::make_error_code(std::errc::io_error));
  std::swap(s.shown, s.next);
  return {};
}

}  // namespace tarnwick::ui
