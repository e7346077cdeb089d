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

// Headless, a run lasts until SIGTERM or SIGINT, which stops the service in order (the stop signal
// closed, and its tasks given a second to end: the servers tell their clients) and ends the
// process as the signal's default action would (a service manager sees the same end) once the
// queued trace records are stored, within two seconds of the signal whatever the clients or the
// database do. The stop runs on a thread of its own, not on the runtime's workers. The signals are
// caught from this call on; before it, one takes its default action and stores nothing, so
// start-up calls it before it records anything.
void end_on_termination_signal();

// Replaces whatever `path` held with the CA certificate for clients, durably (mode 0666 less the
// umask): a crash leaves the old file or the new one, never a part. A failure is a fatal stop.
void write_ca_file(const std::filesystem::path& path, std::string_view pem);

}  // namespace tarnwick
