#include "tarnwick/ui/app.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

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
// Entries with a negative descriptor are left out by poll.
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

// Reads what the terminal has into `buf`: the bytes read (none when interrupted). The end of input
// means the terminal is gone.
std::expected<std::string_view, std::error_code> read_input(int fd, std::span<char> buf) {
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return std::string_view();
    return std::unexpected(last_error());
  }
  if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
  return std::string_view(buf.data(), static_cast<std::size_t>(n));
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

std::expected<LoopEnd, std::error_code> run_app(std::shared_ptr<const state::Devices> devices,
                                                std::chrono::milliseconds tick, const UiIo& io) {
  std::shared_ptr<ui::TerminalOutput> out = io.out;
  if (!out) {
    auto opened = ui::TerminalOutput::open(io.out_fd);
    if (!opened) return std::unexpected(opened.error());
    out = std::move(*opened);
  }
  ui::Screen screen(out);
  MainWindow main(std::move(devices));
  stopper::Stopper stopper;
  ui::KeyDecoder keys;
  std::array<char, 512> input_buf;
  auto next_frame = Clock::now();
  bool draw_now = true;
  auto last_input = Clock::now();
  for (;;) {
    if (stopper.is_stopped()) return LoopEnd::Halted;
    auto now = Clock::now();
    if (draw_now || now >= next_frame) {
      auto drawn = screen.draw([&](ui::Buffer& buf) { draw_frame(buf, main); });
      if (!drawn) return std::unexpected(drawn.error());
      if (*drawn) {
        draw_now = false;
        next_frame = now + tick;
      }
    }

    // Wait for input, a signal, room in the terminal, the next frame or the Esc time-out, but
    // never past a tick: the stop signal is looked at once per tick.
    now = Clock::now();
    Clock::duration wait = screen.sending() ? Clock::duration(tick) : next_frame - now;
    if (keys.waiting()) wait = std::min(wait, last_input + keys.time_out_after() - now);
    pollfd fds[4] = {{io.in_fd, POLLIN, 0},
                     {io.wake_fd, POLLIN, 0},
                     {io.stop_fd, POLLIN, 0},
                     {screen.sending() ? screen.out_fd() : -1, POLLOUT, 0}};
    if (auto waited = wait_for(fds, 4, std::min<Clock::duration>(wait, tick)); !waited) {
      return std::unexpected(waited.error());
    }
    if (io.stop_fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) return LoopEnd::StopRequested;
    const bool readable = fds[0].revents & (POLLIN | POLLHUP | POLLERR);
    std::string_view input;
    if (readable) {
      auto read = read_input(io.in_fd, input_buf);
      if (!read) return std::unexpected(read.error());
      input = *read;
    }
    // Looked at after the read: SIGCONT's handler runs on this thread before it goes on after a
    // stop, so a stop that came before the read has left its byte by now, and what was read may
    // have been typed while the UI was stopped.
    if (io.wake_fd >= 0 && ((fds[1].revents & POLLIN) || !input.empty())) {
      bool continued = false;
      char wake[16];
      for (ssize_t n; (n = ::read(io.wake_fd, wake, sizeof wake)) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
          if (wake[i] == STOP_BYTE) return LoopEnd::StopRequested;
          if (wake[i] == CONTINUE_BYTE) continued = true;
          draw_now = true;
        }
      }
      if (continued) {
        // The keys typed while it was stopped are dropped, like those the terminal still holds.
        screen.redraw_all(io.on_continue ? io.on_continue() : "");
        input = {};
      }
    }
    if (fds[3].revents & (POLLOUT | POLLERR | POLLHUP)) {
      if (auto sent = screen.send_some(); !sent) return std::unexpected(sent.error());
    }
    if (readable) {
      keys.feed(input);
      last_input = Clock::now();
    } else if (keys.waiting() && Clock::now() - last_input >= keys.time_out_after()) {
      keys.time_out();  // nothing more came: a lone ESC is Esc, a paste has ended, the rest dropped
    }
    while (std::optional<ui::KeyEvent> key = keys.next()) {
      if (handle_key(main, *key) == KeyAction::Quit) return LoopEnd::Quit;
      draw_now = true;
    }
  }
}

}  // namespace tarnwick::app
