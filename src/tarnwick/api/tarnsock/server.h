#pragma once
// The socket API server: velloc-rpc frames in COBS framing over TCP or TLS, for the client
// libraries. No authentication: whoever reaches the listener reaches every device.
//
//   stopper::spawn(api::tarnsock::serve(devices, config.sdk));   // runs until the stop signal
//
// Each accepted connection gets one reader task (client_rx_worker), one task per request and one
// forwarding task per topic stream, all on the connection's strand and all started through the
// stop-signal starter. What one connection, and the whole server, may hold is bounded (bounds.h).

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "rt/awaitable.h"
#include "tarnwick/api/closing.h"
#include "tarnwick/api/listener.h"
#include "tarnwick/api/tarnsock/bounds.h"
#include "tarnwick/api/tarnsock/connection.h"
#include "tarnwick/config/file.h"

namespace tarnwick::state {
class Devices;
}

namespace tarnwick::api::tarnsock {

// Leaf certificate's common name.
inline constexpr std::string_view COMMON_NAME = "Tarnwick SDK API";

struct ServeOptions {
  Bounds bounds;
  ListenerHooks hooks;
};

rt::awaitable<void> serve(std::shared_ptr<state::Devices> devices,
                          config::file::SdkTcpSocket settings);
rt::awaitable<void> serve(std::shared_ptr<state::Devices> devices,
                          config::file::SdkTcpSocket settings, ServeOptions options);

// Starts the tasks of a connection accepted on `socket` (plain) or `stream` (after its TLS
// handshake): its reader, which runs until the peer closes, a read fails, an unfinished frame
// grows past the 1 MiB rule or outlasts the frame time-out, or the connection is evicted from the
// server's budget. Each is a task of its own on the connection's strand. The connection keeps
// `place` for as long as it holds its socket; its device calls share the server's `device_calls`
// budget, and when it ends its socket lingers in the server's `linger` (api/closing.h).
void start_connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                      std::shared_ptr<const state::Devices> devices,
                      std::shared_ptr<const Bounds> bounds,
                      std::shared_ptr<ExchangeBudget> device_calls, std::shared_ptr<Linger> linger,
                      Place place);
void start_connection(std::shared_ptr<TlsStream> stream, boost::asio::ip::tcp::endpoint peer,
                      std::shared_ptr<const state::Devices> devices,
                      std::shared_ptr<const Bounds> bounds,
                      std::shared_ptr<ExchangeBudget> device_calls, std::shared_ptr<Linger> linger,
                      Place place);

}  // namespace tarnwick::api::tarnsock
