#pragma once
// The terminal UI's root state and its event loop: one frame per turn, at least every tick, and
// the few keys the operator has (Left/Right: tab, Up/Down: device, q or Esc: quit).

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "tarnwick/ui/cell_buffer.h"
#include "tarnwick/ui/keys.h"
#include "tarnwick/ui/normal_window.h"
#include "tarnwick/ui/terminal.h"

namespace tarnwick::app {

inline constexpr std::chrono::milliseconds TICK{32};
inline constexpr std::chrono::milliseconds ESC_TIMEOUT = ui::KeyDecoder::ESC_TIMEOUT;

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

// What the UI thread reads and writes: the terminal's input and output, and descriptors that
// become readable when the process is asked to end or something else needs the UI at once.
struct UiIo {
  int in_fd = 0;
  int out_fd = 1;
  // One byte per event: STOP_BYTE ends the UI, CONTINUE_BYTE says the process was stopped and
  // continued, any other byte draws again at once (as after a change of the terminal's size).
  int wake_fd = -1;
  // Readable once the process is asked to end; never drained. -1: none.
  int stop_fd = -1;
  // The output shared with the terminal's owner; none: the UI opens one of its own on out_fd.
  std::shared_ptr<ui::TerminalOutput> out;
  // After CONTINUE_BYTE: puts the terminal's modes back, discards the input it holds, and returns
  // the commands to send before the next frame, which is drawn whole. The loop drops what it read
  // since the stop as well.
  std::function<std::string()> on_continue;
};
inline constexpr char STOP_BYTE = 'T';
inline constexpr char CONTINUE_BYTE = 'C';

// How the loop ended.
enum class LoopEnd {
  Quit,           // q or Esc
  StopRequested,  // the stop descriptor, or STOP_BYTE
  Halted,         // the stop signal closed
};

// The UI thread's body: draws a frame at least every tick and at once after each key, waits for
// input (and for the terminal to take the frame) without ever blocking on the terminal, handles
// keys, until a quitting key, a stop request or the closed stop signal (its LoopEnd), or a terminal
// error (returned). An exception escaping it halts the service through the Stopper it holds.
std::expected<LoopEnd, std::error_code> run_app(std::shared_ptr<const state::Devices> devices,
                                                std::chrono::milliseconds tick, const UiIo& io);

}  // namespace tarnwick::app
