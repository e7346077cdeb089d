#pragma once
// GET /api/devices/{devid}/listen: a device's host-bound topic followed live over a websocket.
//
//   handle_listen(ctx, params)      // 400 for a query or handshake that does not do, 503 when
//                                   // every stream place is taken, else 101 + reply.websocket
//   start_stream(std::move(reply.websocket), std::move(socket), logger, bounds, linger,
//                std::move(place), std::move(busy));
//
// The 101 reply is ours (exactly connection, upgrade, sec-websocket-accept and the request id);
// once it is written the session hands its socket over and the stream task owns it, with the
// connection's place in the server's connection budget, busy for the stream's whole life. The task
// checks the device and topic, subscribes, then sends every frame the device publishes on the
// topic as one binary message of compact JSON {"msg":…,"seq_no":…}. Only HTTP/1.1 upgrades:
// HTTP/2 carries no upgrade, so such a request gets 400 "expected connection upgrade".
//
// A stream ends, closing its connection, when its checks fail (the failure goes to the request
// log; the client already has its 101), when the subscription lags or closes, when a frame does
// not decode by the topic's schema, when the client goes or sends a close frame (answered), when
// the client takes nothing of a message for the write time-out, when the client has not answered a
// ping (every half of the idle time-out, with random bytes its pong must echo) within half the
// idle time-out (a client that does not read, whose kernel still takes what is sent, whatever else
// it sends), or when the service stops (the client is told with a close frame, status 1001 "going
// away", unless a frame it has not taken is in the way). Its socket then lingers in the server's
// `linger` for the client to close first (api/closing.h).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/awaitable.h"
#include "tarnwick/api/listener.h"
#include "tarnwick/api/rest/conventions.h"
#include "tarnwick/api/rest/router.h"
#include "tarnwick/api/rest/server.h"

namespace spdlog {
class logger;
}

namespace tarnwick::api::rest {

rt::awaitable<HandlerResult> handle_listen(std::shared_ptr<const Context> ctx, Params params);

// The refusal of a websocket handshake, checked in this order: "expected connection upgrade",
// "unexpected protocol for upgrade", "missing or invalid websocket version", "missing websocket
// key".
std::optional<std::string> handshake_refusal(const Headers& handshake);

// The sec-websocket-accept value of a client's key.
std::string websocket_accept(std::string_view key);

// Starts the stream's task on the connection's executor, with the socket (or TLS stream) that
// carried the 101 reply and the connection's place; the time-outs are the bounds' stream ones.
void start_stream(std::shared_ptr<WebsocketStart> start, Tcp::socket socket,
                  std::shared_ptr<spdlog::logger> log, const Bounds& bounds,
                  std::shared_ptr<Linger> linger, Place place, ConnectionBudget::Busy busy);
void start_stream(std::shared_ptr<WebsocketStart> start, TlsStream stream,
                  std::shared_ptr<spdlog::logger> log, const Bounds& bounds,
                  std::shared_ptr<Linger> linger, Place place, ConnectionBudget::Busy busy);

// Stream tasks alive in this process, for tests.
std::size_t live_streams();

}  // namespace tarnwick::api::rest
