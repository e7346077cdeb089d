#pragma once
// How the API servers learn that a client is gone, or takes nothing, from the TCP connections they
// accept (plain, or under TLS): what they set on the socket and what they read back from it.
//
//   bound_unacknowledged(fd, UNACKNOWLEDGED_LIMIT);  // the listener, on every accepted socket
//   probe_while_quiet(fd);                           // a connection that may write nothing
//   std::optional<std::uint64_t> n = bytes_taken(fd);
//
// Each takes the socket's descriptor (native_handle()).
//
// - What is sent and stays unacknowledged for the unacknowledged limit ends the connection (the
//   kernel's user time-out; reads and writes fail from then on). A client whose network has gone
//   for good is found so once something is written to it, however much the send buffer holds; a
//   client on a slow network, whose acknowledgements keep coming, is never cut by it. The same
//   limit ends a connection whose client's receive window has stayed shut for that long while data
//   waits to be sent (a client that takes nothing). The kernel's clock of a shut window is not
//   restarted by every reopening, so a client that keeps its window nearly shut, reading a little
//   at a time, can be cut as well: on Linux 6.18, readers of 10 to 64 KB/s behind a backlog were
//   not cut at a limit of a minute in three minutes, but were at limits of 5 and 10 s.
// - A connection that may write nothing for long (a stream on a quiet topic) is probed: the first
//   probe after KEEPALIVE_IDLE without traffic, then one every KEEPALIVE_INTERVAL. With the user
//   time-out set, the kernel ends it once the limit has passed since the client's last word with a
//   probe unanswered (not after a count of probes): the limit is the one the probes give,
//   KEEPALIVE_IDLE + KEEPALIVE_PROBES × KEEPALIVE_INTERVAL. A client that answers is never cut.
// - bytes_taken: how many bytes the client has acknowledged on the connection so far, for write
//   time-outs that cut a client that takes nothing, never one that takes bytes slowly. Nothing when
//   the socket is closed or the kernel does not count them.
// - Failures to set an option are ignored: the connection goes on without it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnwick::api {

// A quiet connection is probed after this long without traffic, then at this interval; this many
// unanswered probes find the client gone.
inline constexpr std::chrono::seconds KEEPALIVE_IDLE{30};
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{10};
inline constexpr int KEEPALIVE_PROBES = 3;
inline constexpr std::chrono::milliseconds UNACKNOWLEDGED_LIMIT =
    KEEPALIVE_IDLE + KEEPALIVE_PROBES * KEEPALIVE_INTERVAL;

void bound_unacknowledged(int fd, std::chrono::milliseconds limit);
void probe_while_quiet(int fd);
std::optional<std::uint64_t> bytes_taken(int fd);
// Written, not yet acknowledged; nothing when the socket is closed or the kernel does not say.
std::optional<std::uint64_t> bytes_waiting(int fd);

}  // namespace tarnwick::api
