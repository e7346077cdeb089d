#pragma once
// What every REST reply looks like, whichever protocol carries it: the request id, the error body,
// compact success JSON, the cross-origin headers, and the device id of a request path.
//
//   const Context& ctx = ...;
//   auto serial = check_device(ctx, params.devid);          // "Bad device ID", "Unknown device ID"
//   if (!serial) co_return std::unexpected(serial.error());
//   co_return ctx.maybe_decors_resp(json);
//
// A handler returns a Reply or a HandlerError; the server renders the error (with the request id
// it gave the request) and adds "x-request-id" to every reply. Nothing here includes Beast, Asio or
// nghttp2: both protocols share it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/mutex.h"
#include "tarnwick/api/connection_place.h"
#include "tarnwick/api/exchange_budget.h"
#include "tarnwick/state/state_types.h"

namespace tarnwick::state {
class Devices;
}

namespace tarnwick::api::rest {

// What a websocket stream needs once its 101 reply is on the wire (websocket.h).
struct WebsocketStart;

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// A reply as it goes out: headers in order (the protocol layer adds only what it always sends,
// such as the content length).
struct Reply {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // Set on a 101 reply only: once the reply is written, the connection belongs to this stream.
  std::shared_ptr<WebsocketStart> websocket = nullptr;
};

// An error a handler or the server answers with, before it is rendered.
struct HandlerError {
  unsigned status = 400;
  std::string message;
  Headers extra_headers;
};

using HandlerResult = std::expected<Reply, HandlerError>;

inline constexpr std::string_view REQUEST_ID_HEADER = "x-request-id";
inline constexpr std::string_view ALLOW_ORIGIN = "Access-Control-Allow-Origin";

// Websocket topic streams open at once per server instance. Each holds a device subscription of up
// to 64 frames, a task, a socket and the websocket's buffers; 256 of them serve every browser tab
// an operator opens while keeping what clients can make the service hold small.
inline constexpr std::size_t DEFAULT_MAX_LISTEN_STREAMS = 256;

// The shared state of one server instance, read-only for every handler.
struct Context {
  std::shared_ptr<state::Devices> devices;
  bool decors = false;  // the permissive cross-origin mode
  // The websocket streams open now (each holds a place from its upgrade to its end), and their
  // bound.
  std::shared_ptr<ConnectionPlace::Count> open_streams =
      std::make_shared<ConnectionPlace::Count>(0);
  std::size_t max_listen_streams = DEFAULT_MAX_LISTEN_STREAMS;
  // The device calls of the whole server waiting on devices (proxy and publish each hold a ticket
  // from their last check to their end).
  std::shared_ptr<ExchangeBudget> exchanges = std::make_shared<ExchangeBudget>();
  // The history rows of device calls that block their thread (a publish's) are written one call
  // at a time: a call waits for its turn here, on no thread, rather than at the registry's write
  // lock, where it would hold a worker thread and every task queued behind it (the devices' own
  // among them) for as long as the writes before it take.
  std::shared_ptr<rt::Mutex> record_turn = std::make_shared<rt::Mutex>();

  HandlerError bail(std::string message) const;
  // 200 with `json` (compact JSON) as the body.
  Reply maybe_decors_resp(std::string json) const;
  Headers maybe_decors_get_options() const;
  Headers maybe_decors_post_options() const;
};

// A fresh random version 4 UUID, 36 lower-case characters.
std::string new_request_id();

// The error body: two-space indented, "request_id" then "message"; no line break at the end.
std::string error_body(std::string_view request_id, std::string_view message);
// The rendered error: its extra headers, then content-type and the request id.
Reply render_error(const HandlerError& e, std::string_view request_id);
// Adds the request id as the last header of a reply.
void add_request_id(Reply& reply, std::string_view request_id);

// A device id of a path: the hexadecimal 64-bit rule.
std::optional<std::uint64_t> parse_devid(std::string_view devid);
// Parses and looks the device up: "Bad device ID", then `unknown_message` for a serial the
// registry does not hold; a 500 when its record cannot be read.
std::expected<std::pair<state::state_types::Serial64, state::state_types::DeviceState>,
              HandlerError>
check_device(const Context& ctx, std::string_view devid,
             std::string_view unknown_message = "Unknown device ID");

// A preflight reply: 204, no body, the given header set.
Reply preflight(Headers set);

// A query string read as a URL-encoded form: name and value pairs, "+" read as a blank and
// percent escapes decoded; an escape that does not decode stays as it is.
std::vector<std::pair<std::string, std::string>> read_query_form(std::string_view query);
// The server's answer to a query string that does not fit an endpoint's record.
HandlerError query_error(std::string_view what);

}  // namespace tarnwick::api::rest
