#pragma once
// The terminal UI as the start-up routine runs it: takes over the controlling terminal, runs the
// UI on a thread of its own until the operator quits (or the stop signal closes, or the process is
// asked to end with SIGTERM or SIGINT), and gives the terminal back.
//
// Taking over, in this order: raw mode, the alternate screen, mouse capture (reports are read and
// dropped, so the mouse cannot scroll the terminal away from the UI). Giving back: raw mode off,
// the alternate screen and mouse capture off, the cursor shown. Every give-back step is tried even
// when one before it failed, so the terminal is never left raw or in the alternate screen.

#include <expected>
#include <functional>
#include <memory>
#include <system_error>

#include "tarnwick/state/devices.h"
#include "tarnwick/ui/app.h"

namespace tarnwick {

// How the UI ended, once the terminal is back.
enum class UiEnd {
  Ended,     // quit, stop signal, end requested by a signal, or a terminal error (printed)
  Panicked,  // the UI thread threw: "App Panicked" was printed and the service halted
};

// Taking over or giving back the terminal failed (the cause is not kept).
struct UiFailed {};

// The UI on the process's terminal: standard input (or /dev/tty when that is no terminal) for
// keys and terminal modes, standard output for the screen. Blocks until the UI has ended and the
// terminal is restored. Call it on a thread that may block; while it runs, SIGTERM and SIGINT end
// the UI instead of the process (their handlers are put back afterwards).
std::expected<UiEnd, UiFailed> run(std::shared_ptr<const state::Devices> devices);

// What runs on the UI thread while the terminal is taken over (app::run_app in the service).
using UiBody = std::function<std::expected<void, std::error_code>(const app::UiIo& io)>;

// run() on the given terminal descriptors, with `body` on the UI thread.
std::expected<UiEnd, UiFailed> run_on(int in_fd, int out_fd, const UiBody& body);

}  // namespace tarnwick
