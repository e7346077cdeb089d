#include "tarnwick/ui/app.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tarnwick/stopper.h"
#include "tarnwick/ui/device_list.h"
#include "tarnwick/ui/layout.h"
#include "tarnwick/ui/screen.h"
#include "tarnwick/ui/widgets.h"

namespace tarnwick::app {

namespace {

using Clock = std::chrono::steady_clock;
using ui::Constraint;
using ui::Direction;

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Waits until `fds` are ready or `wait` has passed; an interrupted wait counts as a time-out.
std::expected<void, std::error_code> wait_for(pollfd* fds, nfds_t count, Clock::duration wait) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wait, {})).count();
  const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                         static_cast<long>(ns % 1'000'000'000)};
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  if (::ppoll(fds, count, &timeout, nullptr) < 0 && errno != EINTR) {
    return std::unexpected(last_error());
  }
  return {};
}

// Reads what the terminal has into the decoder. The end of input means the terminal is gone.
std::expected<void, std::error_code> read_input(int fd, ui::KeyDecoder& keys) {
  char bytes[512];
  const ssize_t n = ::read(fd, bytes, sizeof bytes);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return {};
    return std::unexpected(last_error());
  }
  if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
  keys.feed(std::string_view(bytes, static_cast<std::size_t>(n)));
  return {};
}

}  // namespace

void draw_frame(ui::Buffer& buf, MainWindow& main) {
  auto& window = main.window;
  const auto [title, body] = ui::split(buf.area(), Direction::Vertical,
                                       std::array{Constraint::length(1), Constraint::min(0)});
  ui::draw_centered(buf, title, "[ TARNWICK ]");
  ui::device_list::refresh(window);
  const auto [left, right] = ui::split(body, Direction::Horizontal,
                                       std::array{Constraint::length(16), Constraint::min(0)});
  const ui::Rect content = ui::draw_block(buf, right);
  const auto [list_area, counts_area] =
      ui::split(left, Direction::Vertical, std::array{Constraint::min(0), Constraint::length(2)});
  ui::device_list::draw(window, buf, list_area, counts_area);
  if (window.selected) {
    window.render_device(*window.selected, buf, content);
  } else {
    window.render_traces(buf, content);
  }
}

KeyAction handle_key(MainWindow& main, const ui::KeyEvent& key) {
  if (key.kind != ui::KeyKind::Press) return KeyAction::Continue;
  auto& window = main.window;
  auto move = [&](int step) {
    const auto& cache = window.device_cache;
    if (!window.selected || cache.empty()) return;
    const auto at = std::find_if(cache.begin(), cache.end(),
                                 [&](const auto& d) { return d.first == *window.selected; });
    if (at == cache.end()) return;
    if (step < 0 && at == cache.begin()) return;
    if (step > 0 && at + 1 == cache.end()) return;
    window.selected = (at + step)->first;
  };
  switch (key.code) {
    case ui::KeyCode::Left:
      if (window.tab > 0) --window.tab;
      break;
    case ui::KeyCode::Right:
      if (window.tab < ui::normal_window::LAST_TAB) ++window.tab;
      break;
    case ui::KeyCode::Up:
      move(-1);
      break;
    case ui::KeyCode::Down:
      move(1);
      break;
    case ui::KeyCode::Esc:
      return KeyAction::Quit;
    case ui::KeyCode::Char:
      if (key.ch == U'q') return KeyAction::Quit;
      break;
    default:
      break;
  }
  return KeyAction::Continue;
}

std::expected<void, std::error_code> run_app(std::shared_ptr<const state::Devices> devices,
                                             std::chrono::milliseconds tick, const UiIo& io) {
  auto screen = ui::Screen::open(io.out_fd);
  if (!screen) return std::unexpected(screen.error());
  MainWindow main(std::move(devices));
  stopper::Stopper stopper;
  ui::KeyDecoder keys;
  auto last_tick = Clock::now();
  for (;;) {
    if (stopper.is_stopped()) return {};
    if (auto drawn = (*screen)->draw([&](ui::Buffer& buf) { draw_frame(buf, main); }); !drawn) {
      return std::unexpected(drawn.error());
    }
    const auto elapsed = Clock::now() - last_tick;
    pollfd fds[2] = {{io.in_fd, POLLIN, 0}, {io.wake_fd, POLLIN, 0}};
    const nfds_t count = io.wake_fd >= 0 ? 2 : 1;
    if (auto waited = wait_for(fds, count, elapsed >= tick ? Clock::duration{} : tick - elapsed);
        !waited) {
      return std::unexpected(waited.error());
    }
    if (count == 2 && (fds[1].revents & POLLIN)) {
      char wake[16];
      const ssize_t n = ::read(io.wake_fd, wake, sizeof wake);
      if (n > 0 && std::find(wake, wake + n, STOP_BYTE) != wake + n) return {};
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (auto read = read_input(io.in_fd, keys); !read) return std::unexpected(read.error());
      for (;;) {
        while (std::optional<ui::KeyEvent> key = keys.next()) {
          if (handle_key(main, *key) == KeyAction::Quit) return {};
        }
        if (!keys.waiting()) break;
        // The rest of a sequence comes at once; a lone Esc is followed by nothing.
        pollfd more{io.in_fd, POLLIN, 0};
        if (auto waited = wait_for(&more, 1, ESC_TIMEOUT); !waited) {
          return std::unexpected(waited.error());
        }
        if (more.revents & (POLLIN | POLLHUP | POLLERR)) {
          if (auto read = read_input(io.in_fd, keys); !read) return std::unexpected(read.error());
        } else {
          keys.flush();
        }
      }
    }
    if (Clock::now() - last_tick >= tick) last_tick = Clock::now();
  }
}

}  // namespace tarnwick::app
