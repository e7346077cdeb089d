#pragma once
// The REST server: HTTP/1.1, and HTTP/2 for a client that opens with the HTTP/2 connection
// preface, plain or TLS (leaf "Tarnwick REST API" for the machine's addresses, re-made and
// re-bound when they change), over the shared listener.
//
//   stopper::spawn(api::rest::serve(devices, *config.apis.http, config.experimental.decors));
//
// Every request's handler runs as a task of its own and runs to its end when its client goes; a
// device call's wait on its device then ends after Bounds::abandoned_call_wait, and the client's
// connection, its place and its socket go without waiting for it (session.h).
// What clients may make the server hold is bounded (Bounds).
//
// When the addresses change, the old listener closes and the connections it accepted are closed
// each once idle (a request in progress is answered first, but for an HTTP/1.1 device call whose
// client has ended its sending side, which is idle meanwhile; a websocket stream runs on to its own
// end), "IP addr change!" is reported, and the new leaf and bind follow 3 s later. A listening
// socket that breaks for good ends the server ("Done I guess?" in TLS mode); the rest of the
// service runs on.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "rt/awaitable.h"
#include "tarnwick/api/abandoned_call.h"
#include "tarnwick/api/closing.h"
#include "tarnwick/api/exchange_budget.h"
#include "tarnwick/api/listener.h"
#include "tarnwick/api/rest/conventions.h"
#include "tarnwick/api/tcp_peer.h"
#include "tarnwick/config/file.h"

namespace tarnwick::state {
class Devices;
}

namespace tarnwick::api::rest {

// Leaf certificate's common name.
inline constexpr std::string_view COMMON_NAME = "Tarnwick REST API";

// Limits on what clients can make the server hold.
struct Bounds {
  // A request's header block (HTTP/1.1), or its header list (HTTP/2).
  std::size_t header_limit = 16 * 1024;
  // A request must arrive whole within this (an HTTP/2 stream whose request has not ended is
  // reset), and an idle keep-alive connection is closed after it: an HTTP/1.1 one when its next
  // request has not come whole within it of the connection's opening or its last reply, an HTTP/2
  // one when no request has moved on within it while none of its answers runs (PINGs and other
  // frames without a request count for nothing). Neither runs while the client is still taking
  // what was written to it (the kernel still holds reply bytes for it and their count goes down):
  // it runs whole from the client's taking of the last of them, before the limit or after it. A
  // client that takes nothing of a reply for this long is cut too, and an HTTP/2 connection whose
  // replies wait on the client's flow-control window is closed when none of their bytes has gone
  // out within it.
  std::chrono::milliseconds idle_timeout{30'000};
  // What waits for the client and of which it takes nothing for this long ends the connection (a
  // client that has stopped reading, or whose network has gone, api/tcp_peer.h).
  std::chrono::milliseconds unacknowledged_limit = UNACKNOWLEDGED_LIMIT;
  // A connection the server ends (its idle limit, an eviction, an address change, the stop, the
  // end of its reading) has its write side shut after its last words, and what its client sends is
  // read and dropped for at most this long, for the client to close first (api/closing.h).
  std::chrono::milliseconds linger = LINGER_LIMIT;
  // Connections open at once per server, TLS handshakes included. A newcomer past it takes the
  // place of the connection idle longest, which is closed; when none is idle, the newcomer is
  // closed on accept.
  std::size_t max_connections = 1024;
  // HTTP/2 streams of one connection in progress at once (announced in the server's settings).
  // A stream its client reset counts until its handler ends.
  std::size_t max_streams = 100;
  // Websocket topic streams open at once per server instance; an upgrade past it gets 503.
  std::size_t max_listen_streams = DEFAULT_MAX_LISTEN_STREAMS;
  // A websocket message of which the client takes nothing for this long ends its stream.
  std::chrono::milliseconds stream_write_timeout{10'000};
  // A websocket stream pings its client every half of this, each ping with a payload of random
  // bytes, and ends when a ping has not been answered by a pong that echoes it within the next
  // half (from the ping's write, or, for a client still taking what was sent before it, from
  // when it has taken that): only a client that reads (the ping, and all that was sent before it)
  // can answer, so one that stops reading loses its stream within this, whatever else it sends.
  std::chrono::milliseconds stream_idle_timeout{30'000};
  // What the device calls (proxy, publish) of the whole server waiting on devices may hold; a
  // call past it gets 503.
  std::size_t device_call_bytes = ExchangeBudget::DEFAULT_BYTES;
  // A device call whose client has gone (its connection closed or its sending side ended; over
  // HTTP/2, its stream reset) waits on its device this long more, then gives up: its share of the
  // budget is given back, and its sequence number stays in use on the device until the device
  // answers it (api/abandoned_call.h). One whose client is there waits without a time limit.
  std::chrono::milliseconds abandoned_call_wait = ABANDONED_CALL_WAIT;
  // Reply bytes the whole server holds until they are written. A history handler reserves its
  // largest reply before it runs, waiting for it, and then keeps what its reply needs; any other
  // reply is added once made, without waiting. Four history replies made at once, with what
  // making them takes beside, keep the service within a few hundred MiB whatever clients do.
  std::size_t reply_bytes = std::size_t{64} << 20;
  // While the replies of an HTTP/2 connection that wait to be written hold this much, the
  // handlers of its new streams wait before they run.
  std::size_t connection_reply_bytes = std::size_t{1} << 20;
};

struct Instance;

struct ServeOptions {
  Bounds bounds;
  ListenerHooks hooks;
  // Told the server's shared state once it is made (tests watch its budgets).
  std::function<void(std::shared_ptr<const Instance>)> on_start;
};

rt::awaitable<void> serve(std::shared_ptr<state::Devices> devices, config::file::HttpSocket cfg,
                          bool decors);
rt::awaitable<void> serve(std::shared_ptr<state::Devices> devices, config::file::HttpSocket cfg,
                          bool decors, ServeOptions options);

}  // namespace tarnwick::api::rest
