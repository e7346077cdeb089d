#pragma once

#include <chrono>
#include <string_view>

namespace tarnwick {

// Exit statuses of the process.
inline constexpr int EXIT_USAGE = 2;           // bad command line
inline constexpr int EXIT_FATAL_STOP = 101;    // unrecoverable failure on the main thread
inline constexpr int EXIT_CONFIG_ERROR = 255;  // configuration file missing, unreadable or invalid

// How long exit_process gives the hook it runs first (set_before_exit): long enough for a full
// queue of history on a slow disk, short enough not to hold up an end for long.
inline constexpr std::chrono::seconds EXIT_STORE_TIME{5};

// The ends of the process: exit_process, end_by_signal and fatal_stop. The first that begins is
// the one that ends it, with its status (or signal) and after its hook (set_before_exit) has
// stored what is queued. One begun meanwhile on another thread waits for that end (a fatal stop
// writes its line first, unless the end under way is a fatal stop's, whose line is the one
// written); one begun on the ending thread itself, by the hook it runs, never waits for itself:
// it ends the process at once, the hook cut short (a fatal stop there writes its line unless its
// own thread's fatal stop has, and ends with EXIT_FATAL_STOP).

// Ends the process with `status` after the hook (for EXIT_STORE_TIME at most) and flushing the
// standard streams. The runtime's threads are never joined, so this is the only way the process
// ends: no destructors and no atexit handlers run behind live threads.
[[noreturn]] void exit_process(int status);

// Ends the process by `signal` with its default action (as if it had never been caught or held),
// after the same steps as exit_process, the hook given until `deadline`. For a termination signal
// the service takes only to stop in order and store what it holds first.
[[noreturn]] void end_by_signal(int signal, std::chrono::steady_clock::time_point deadline);

// What the first end runs before it ends the process: storing history still queued in memory, and
// the console's last lines. Set once at start-up by its owner; it must return soon after
// `deadline` and never wait for the thread that calls it. A fatal stop may come from any thread,
// holding anything, and stays there for good while another end runs: the deadline bounds the
// hook's wait for what such a thread holds.
void set_before_exit(void (*before_exit)(std::chrono::steady_clock::time_point deadline));

// What fatal_stop runs before it writes its message: giving back a terminal that the UI holds in
// raw mode on the alternate screen, so that the message is seen. Set by the terminal UI while it
// runs (nullptr: nothing); it must return within a bounded time from any thread.
void set_before_fatal_message(void (*before_message)());

// A fatal stop: writes one line naming the failing step and its cause to standard error and ends
// the process with EXIT_FATAL_STOP, after the hook, without waiting for anything already started
// (nor for long on a standard error that takes nothing: the line is left out after 2 s), unless
// another end has begun first (see above). Of stops raised at once by several threads, one prints
// its line, whole, and ends the process.
[[noreturn]] void fatal_stop(std::string_view step, std::string_view cause);

}  // namespace tarnwick
