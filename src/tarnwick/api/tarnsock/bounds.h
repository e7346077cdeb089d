#pragma once
// What one socket API connection may make the service hold, and for how long it waits on its
// client. The defaults are the service's; tests shrink them.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnwick::api::tarnsock {

struct Bounds {
  // Requests being handled at once per connection. The reader stops reading at this many and
  // goes on as each one ends, so a client that sends faster than its requests finish is slowed by
  // TCP's flow control instead of growing a queue. 64 lets a client keep a slow device busy from
  // one connection while holding at most 64 frames of at most ~1 MiB each.
  std::size_t max_in_flight = 64;
  // Open topic streams per connection; a start beyond them is answered as a subscription that
  // could not be made. Each stream holds a subscription ring of 64 frames and one task.
  std::size_t max_streams = 64;
  // A write that has not completed by then (a client that stopped reading, with the socket's send
  // buffer full) ends the connection: it is closed, and every later write fails at once.
  std::chrono::milliseconds write_timeout{10'000};
  // Rows a history query reads at most, whatever count the client asks for; the reply is cut
  // further so that its frame stays within MAX_REPLY_BODY.
  std::uint32_t max_query_rows = 16'384;
  // Warnings about frames dropped as malformed, per connection and second; more are dropped
  // silently, so a flood of garbage cannot flush the trace history.
  std::size_t bad_frame_events_per_second = 5;
  // Connections open at once, for the whole server; one past it is closed as soon as it is
  // accepted (after its TLS handshake). Each holds a descriptor of the process's table, which
  // the REST server, the devices and the database share (1024 by default on many systems): 256
  // serves four times the 64 clients the service is measured with and leaves the others room.
  std::size_t max_connections = 256;
};

// The largest reply body of a history query or the device list: its frame (header, COBS overhead
// and delimiter included) stays within 1 MiB, the limit clients read frames by.
inline constexpr std::size_t MAX_REPLY_FRAME = std::size_t{1} << 20;
inline constexpr std::size_t MAX_REPLY_BODY = MAX_REPLY_FRAME - MAX_REPLY_FRAME / 254 - 32;

}  // namespace tarnwick::api::tarnsock
