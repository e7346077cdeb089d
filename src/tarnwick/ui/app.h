#pragma once
// The terminal UI's root state and its event loop: one frame per turn, at least every tick, and
// the few keys the operator has (Left/Right: tab, Up/Down: device, q or Esc: quit).

#include <chrono>
#include <expected>
#include <memory>
#include <system_error>

#include "tarnwick/ui/cell_buffer.h"
#include "tarnwick/ui/keys.h"
#include "tarnwick/ui/normal_window.h"

namespace tarnwick::app {

inline constexpr std::chrono::milliseconds TICK{32};
// How long a lone Esc waits for the rest of a sequence before it counts as the Esc key.
inline constexpr std::chrono::milliseconds ESC_TIMEOUT{40};

struct MainWindow {
  std::shared_ptr<const state::Devices> devices;
  ui::normal_window::NormalWindow window;

  explicit MainWindow(std::shared_ptr<const state::Devices> registry)
      : devices(registry), window(std::move(registry)) {}
};

// Draws one whole frame at the buffer's size: the title, the device list with its counts, and the
// selected device's view (or the trace events when there is no device) in a bordered pane.
void draw_frame(ui::Buffer& buf, MainWindow& main);

enum class KeyAction { Continue, Quit };
// Only key presses act; repeats and releases do nothing. Modifiers are not looked at.
KeyAction handle_key(MainWindow& main, const ui::KeyEvent& key);

// What the UI thread reads and writes: the terminal's input and output, and a descriptor that
// becomes readable when the process is asked to end (one byte per request: STOP_BYTE, or any other
// byte to draw again at once, as after a change of the terminal's size).
struct UiIo {
  int in_fd = 0;
  int out_fd = 1;
  int wake_fd = -1;
};
inline constexpr char STOP_BYTE = 'T';

// The UI thread's body: draws, waits for input for at most the rest of the tick, handles keys,
// until a quitting key, a stop request on the wake descriptor or the closed stop signal (success),
// or a terminal error (returned). An exception escaping it halts the service through the
// Stopper it holds.
std::expected<void, std::error_code> run_app(std::shared_ptr<const state::Devices> devices,
                                             std::chrono::milliseconds tick, const UiIo& io);

}  // namespace tarnwick::app
