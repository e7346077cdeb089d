#pragma once
// tarnwick: the service: command line, configuration, data directory, devices found, managed and
// recorded, its own tracing. Builds on rt, trace, the velloc libraries, icd and tundle. This is
// its entry header (main and the start-up routine); then read state/devices.h and concierge/.
// The spine of the service: the process entry and the start-up routine that brings every part up
// in a fixed order, waits for the end of the run and returns.

#include <filesystem>
#include <string_view>

#include "rt/awaitable.h"

namespace tarnwick {

// Runs the start-up routine on the calling (main) thread under the process runtime; returns when
// the run is over. Fatal stops end the process from inside.
void main(int argc, char** argv);

rt::awaitable<void> inner_main(int argc, char** argv);

// SIGTERM and SIGINT, the signals that stop the service, blocked in the calling thread: the first
// thing main does, before any other thread exists, so that every thread inherits the mask. From
// then on neither takes its default action nor is lost to an ignoring disposition the parent left
// (it is set back to the default): one that comes before the thread that end_on_termination_signal
// starts waits, pending, for it. (Before main runs, while the dynamic loader works, the kernel
// discards one that the parent left ignored: nothing of the program runs yet to keep it.)
void hold_termination_signals();

// Starts the thread that takes SIGTERM and SIGINT (held since hold_termination_signals), also one
// that came before this call: main calls it before the start-up routine, so that a signal ends
// the start at every step, whatever the database makes it wait for (its recovery, room for a
// write). The first stops the service in order (the stop signal closed, and its tasks, if any,
// given a second to end: the servers tell their clients) and ends the process as the signal's
// default action would (a service manager sees the same end) once the queued trace records, if
// any, are stored, within two seconds of the signal whatever the clients or the database do.
// Once start-up has handed them to the terminal UI (hand_termination_signals_to_ui), each ends
// the UI as q does (request_ui_end), and the UI's end makes the same orderly stop. A later signal,
// while the stop runs, does nothing.
void end_on_termination_signal();

// From now on SIGTERM and SIGINT end the terminal UI, which is about to start, instead of the
// process; false when one has already begun to end the process, which then ends by it: the
// caller starts nothing more. Once, before the UI starts.
bool hand_termination_signals_to_ui();

// Replaces whatever `path` held with the CA certificate for clients, durably (mode 0666 less the
// umask): a crash leaves the old file or the new one, never a part. A failure is a fatal stop.
void write_ca_file(const std::filesystem::path& path, std::string_view pem);

}  // namespace tarnwick
