#pragma once
// What one socket API connection may make the service hold, and for how long it waits on its
// client. The defaults are the service's; tests shrink them.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "tarnwick/api/abandoned_call.h"
#include "tarnwick/api/closing.h"
#include "tarnwick/api/exchange_budget.h"
#include "tarnwick/api/tcp_peer.h"

namespace tarnwick::api::tarnsock {

struct Bounds {
  // Device calls (proxy and publish) of one connection waiting on their devices at once. A device
  // call has no time-out while its client is there, so the reader never waits for one to end: a
  // call past this bound, or past the server's device-call budget, is answered at once with the
  // failure "Too many requests waiting on devices", and the connection's other requests go on
  // meanwhile.
  std::size_t max_device_calls = 64;
  // What the device calls of the whole server may hold: their request bodies and a share for each
  // call (api::ExchangeBudget). A call whose client has gone keeps its share until it ends.
  std::size_t device_call_bytes = ExchangeBudget::DEFAULT_BYTES;
  // A device call whose client has gone (its connection closed) waits on its device this long
  // more, then gives up: its share of the budget is given back, and its sequence number stays in
  // use on the device until the device answers it (api/abandoned_call.h). One whose client is
  // there waits without a time limit.
  std::chrono::milliseconds abandoned_call_wait = ABANDONED_CALL_WAIT;
  // Other requests (queries, streams, the device list) being handled at once per connection, in
  // slots: a request takes one slot per started REQUEST_SLOT_BYTES of its body, so that they hold
  // at most 1 MiB. The reader waits for free slots, so a client that sends faster than its
  // requests end is slowed by TCP's flow control instead of growing a queue; these requests wait
  // on nothing but the registry and the client.
  std::size_t max_requests = 64;
  // Open topic streams per connection; a start beyond them is answered as a subscription that
  // could not be made (tag 2, the one refusal whose meaning covers it). Each stream holds a
  // subscription ring of 64 frames and one task.
  std::size_t max_streams = 64;
  // A write of which the client takes nothing for this long (it has stopped reading, and the
  // socket's send buffer is full) ends the connection: it is closed, and every later write fails at
  // once. A client that takes bytes, however slowly, is never cut by it.
  std::chrono::milliseconds write_timeout{10'000};
  // What waits for the client and of which it takes nothing for this long ends the connection (a
  // client that has stopped reading, or whose network has gone, api/tcp_peer.h); a connection with
  // a stream, probed while quiet, ends when its client has answered nothing for about as long.
  std::chrono::milliseconds unacknowledged_limit = UNACKNOWLEDGED_LIMIT;
  // A connection the server ends has its write side shut after its last words, and what its
  // client sends is read and dropped for at most this long, for the client to close first
  // (api/closing.h).
  std::chrono::milliseconds linger = LINGER_LIMIT;
  // A frame that is not whole by then, counted from the read that brought its first byte, ends
  // the connection: it is closed, and the event is a warning. An unfinished frame keeps its
  // connection busy, so without a limit one byte would hold a place for good. Each frame has a
  // limit of its own, so a client that sends frame after frame is never cut for how long it goes
  // on; the largest frame (1 MiB) makes it on a link of 300 kbit/s. A request to the REST API
  // must arrive whole within the same time.
  std::chrono::milliseconds frame_timeout{30'000};
  // Rows a history query reads at most, whatever count the client asks for; the reply is cut
  // further so that its frame stays within MAX_REPLY_BODY.
  std::uint32_t max_query_rows = 16'384;
  // Warnings about frames dropped as malformed, per connection and second; more are dropped
  // silently, so a flood of garbage cannot flush the trace history.
  std::size_t bad_frame_events_per_second = 5;
  // Connections open at once, for the whole server, counted from accept (TLS handshakes
  // included); when they are all taken, a newcomer takes the place of the connection idle longest
  // (api::ConnectionBudget). The service sizes it to its descriptor table (descriptors.h).
  std::size_t max_connections = 256;
};

// A request other than a device call takes one of Bounds::max_requests slots per started
// REQUEST_SLOT_BYTES of its body.
inline constexpr std::size_t REQUEST_SLOT_BYTES = 16 * 1024;

// The largest reply body of a history query or the device list: its frame (header, COBS overhead
// and delimiter included) stays within 1 MiB, the limit clients read frames by.
inline constexpr std::size_t MAX_REPLY_FRAME = std::size_t{1} << 20;
inline constexpr std::size_t MAX_REPLY_BODY = MAX_REPLY_FRAME - MAX_REPLY_FRAME / 254 - 32;

}  // namespace tarnwick::api::tarnsock
