#pragma once

#include <string_view>

namespace tarnwick {

// Exit statuses of the process.
inline constexpr int EXIT_USAGE = 2;           // bad command line
inline constexpr int EXIT_FATAL_STOP = 101;    // unrecoverable failure on the main thread
inline constexpr int EXIT_CONFIG_ERROR = 255;  // configuration file missing, unreadable or invalid

// Ends the process with `status` after flushing the standard streams. The runtime's threads are
// never joined, so this is the only way the process ends: no destructors and no atexit handlers
// run behind live threads.
[[noreturn]] void exit_process(int status);

// A fatal stop: writes one line naming the failing start-up step and its cause to standard error
// and ends the process with EXIT_FATAL_STOP, without waiting for anything already started.
[[noreturn]] void fatal_stop(std::string_view step, std::string_view cause);

}  // namespace tarnwick
