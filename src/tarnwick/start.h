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
// (it is set back to the default): one that comes during start-up waits, pending, for the thread
// that end_on_termination_signal starts.
void hold_termination_signals();

// Starts the thread that takes SIGTERM and SIGINT (held since hold_termination_signals), also one
// that came before this call. Headless, the first stops the service in order (the stop signal
// closed, and its tasks given a second to end: the servers tell their clients) and ends the
// process as the signal's default action would (a service manager sees the same end) once the
// queued trace records are stored, within two seconds of the signal whatever the clients or the
// database do. With the terminal UI, each ends the UI as q does (request_ui_end), and the UI's end
// makes the same orderly stop. Start-up calls it once it can stop in order: after the registry
// has opened and before it records anything. A later signal, while the stop runs, does nothing.
void end_on_termination_signal(bool headless);

// Replaces whatever `path` held with the CA certificate for clients, durably (mode 0666 less the
// umask): a crash leaves the old file or the new one, never a part. A failure is a fatal stop.
void write_ca_file(const std::filesystem::path& path, std::string_view pem);

}  // namespace tarnwick
