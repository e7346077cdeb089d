#pragma once
// The terminal's screen as the UI thread draws it: each frame is drawn into a fresh Buffer of the
// terminal's current size, and the difference from the last frame is composed into one buffer of
// VT/ANSI output (cursor moves, reverse-video on and off, UTF-8 text; no scroll regions, no
// terminfo), sent in as few write() calls as the terminal takes, without ever blocking. A change
// of the terminal's size clears the screen and sends the whole frame.
//
// While the terminal has not taken the last frame whole, no new frame is drawn: the rest goes out
// as the terminal takes it (send_some, when its descriptor polls writable), so a slow terminal
// sees fewer frames, never a queue of them.
//
// Output only: the screen never reads the terminal (input is the key decoder's), never changes
// its modes (raw mode and the alternate screen belong to tarnwick::run) and leaves the cursor
// hidden.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "tarnwick/ui/cell_buffer.h"
#include "tarnwick/ui/terminal.h"

namespace tarnwick::ui {

// Appends to `out` the output that turns the terminal showing `shown` into showing `next`: only
// the cells that differ, each run of them after one cursor move, with the style switched where it
// changes and reset at the end. `full` (or a different size) clears the screen first and sends
// every cell that is not blank. Nothing is appended when nothing changed. The frame is wrapped in
// synchronized-output marks (private mode 2026, ignored by terminals that lack it).
void compose_frame(const Buffer& shown, const Buffer& next, bool full, std::string& out);

class Screen {
 public:
  // A screen over the terminal `out_fd`, through a non-blocking output of its own.
  static std::expected<std::unique_ptr<Screen>, std::error_code> open(int out_fd);
  // A screen over an output shared with the terminal's owner (who gives the terminal back).
  explicit Screen(std::shared_ptr<TerminalOutput> out);
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Unless the last frame is still going out, draws one frame with `draw` at the terminal's
  // current size, composes what changed, and sends what the terminal takes now. Returns whether a
  // frame was drawn.
  std::expected<bool, std::error_code> draw(const std::function<void(Buffer&)>& draw);
  // Sends what the terminal takes now of what is left.
  std::expected<void, std::error_code> send_some();
  // True while bytes of the last frame wait for the terminal.
  bool sending() const { return sent_ < pending_.size(); }
  // Sends what is left, waiting for the terminal until `deadline` (tests and benchmarks).
  WriteEnd finish(Clock::time_point deadline);

  // The next frame clears the screen and is drawn whole, after `prefix` (the commands that take
  // the terminal over again after the process was stopped and continued).
  void redraw_all(std::string_view prefix = {});

  // The descriptor to poll for POLLOUT while sending().
  int out_fd() const { return out_->fd(); }

 private:
  std::shared_ptr<TerminalOutput> out_;
  Buffer shown_;  // what the terminal shows once the pending output is out
  Buffer next_;
  bool full_ = true;
  std::string pending_;
  std::size_t sent_ = 0;
};

// The size of the terminal `fd` as a Rect at (0, 0).
std::expected<Rect, std::error_code> terminal_size(int fd);

}  // namespace tarnwick::ui
