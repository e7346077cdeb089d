#pragma once
// The terminal UI as the start-up routine runs it: takes over the controlling terminal, runs the
// UI on a thread of its own until the operator quits (or the stop signal closes, or the process is
// asked to end with SIGTERM, SIGINT, SIGHUP or SIGQUIT: see request_ui_end), and gives the
// terminal back.
//
// Taking over, in this order: raw mode, the alternate screen, mouse capture (reports are read and
// dropped, so the mouse cannot scroll the terminal away from the UI), bracketed paste (pastes are
// dropped whole, so pasted text is never taken for keys), no automatic margins, the cursor hidden.
// Giving back: raw mode off, the input that the UI has not read discarded, synchronized output and
// the text style that a frame cut short may have left on reset, then the same modes off in the same
// order, the cursor shown. Nothing here ever waits on the terminal without a limit: giving back has
// a short deadline, and when the terminal takes no bytes (a stalled ssh session) the stale frames
// it has not read are dropped to make room; a stop request ends the UI whatever the terminal does.
// Every give-back step is tried even when one before it failed.
//
// A fatal stop (tarnwick::fatal_stop) on any thread while the UI runs gives the terminal back
// first, so that its message is printed on the normal screen in cooked mode.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "tarnwick/state/devices.h"
#include "tarnwick/ui/app.h"

namespace tarnwick {

// How the UI ended, once the terminal is back.
enum class UiEnd {
  Ended,     // quit, end requested by a signal, or a terminal error (printed)
  Halted,    // the stop signal closed while the UI ran: a task's panic has halted the service
  Panicked,  // the UI thread threw: "App Panicked" was printed and the service halted
};

// The UI could not run: `cause` says why (for the fatal stop's message).
struct UiFailed {
  std::string cause;
};

// The UI on the process's terminal: standard input for keys and terminal modes, standard output
// for the screen; both must be terminals, and TERM must name one that takes ANSI/VT sequences.
// Blocks until the UI has ended and the terminal is restored. Call it on a thread that may block;
// while it runs, SIGHUP and SIGQUIT end the UI instead of the process, SIGCONT takes the terminal
// over again, discards the input typed while the process was stopped and redraws the terminal
// whole, and SIGWINCH redraws at once (their handlers are put back afterwards).
std::expected<UiEnd, UiFailed> run(std::shared_ptr<const state::Devices> devices);

// Ends the UI as q does: the one running, else the next one at its start. From any thread but a
// signal handler; how SIGTERM and SIGINT reach the UI once start-up has handed them to it (their
// thread calls it, see hand_termination_signals_to_ui).
void request_ui_end();

// Blocks SIGCONT in the calling thread, and so in every thread it starts from then on: call it
// first in main, before any other thread exists. The UI thread unblocks it for itself, so that
// SIGCONT's handler always runs there, before the UI goes on after a stop, and the keys typed
// while it was stopped are discarded before it can read them. Blocked, SIGCONT still continues the
// process: only its handler waits for the UI thread (and never runs without one).
void keep_sigcont_for_the_ui();

// Why the UI cannot run under the TERM value `term` (nullptr: unset); nothing when it can. Any
// name but "dumb" is taken for an ANSI/VT terminal: no terminfo is read.
std::optional<std::string> term_refusal(const char* term);

// What runs on the UI thread while the terminal is taken over (app::run_app in the service).
using UiBody = std::function<std::expected<app::LoopEnd, std::error_code>(const app::UiIo& io)>;

// run() on the given terminal descriptors, with `body` on the UI thread.
std::expected<UiEnd, UiFailed> run_on(int in_fd, int out_fd, const UiBody& body);

}  // namespace tarnwick
