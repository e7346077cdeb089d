#pragma once
// The terminal's screen as the UI thread draws it: each frame is drawn into a fresh Buffer of the
// terminal's current size, and only the cells that differ from what the terminal shows are sent
// (ncursesw keeps the terminal's image and picks the shortest way to update it). A change of the
// terminal's size clears the screen and sends the whole frame.
//
// Output only: the screen never reads the terminal (input is the key decoder's), never changes
// its modes (raw mode and the alternate screen belong to tarnwick::run) and leaves the cursor
// hidden. One Screen at a time per process: ncurses keeps global state.

#include <expected>
#include <functional>
#include <memory>
#include <system_error>

#include "tarnwick/ui/cell_buffer.h"

namespace tarnwick::ui {

class Screen {
 public:
  // A screen over the terminal `out_fd` (not taken over: the descriptor stays the caller's).
  static std::expected<std::unique_ptr<Screen>, std::error_code> open(int out_fd);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Draws one frame with `draw` at the terminal's current size and sends what changed.
  std::expected<void, std::error_code> draw(const std::function<void(Buffer&)>& draw);

 private:
  struct Impl;
  explicit Screen(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The size of the terminal `fd` as a Rect at (0, 0).
std::expected<Rect, std::error_code> terminal_size(int fd);

}  // namespace tarnwick::ui
