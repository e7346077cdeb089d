#pragma once
// One server instance's request handling, protocol-neutral: the checks made before routing, the
// routing, the handler task and the request id on the reply.
//
//   Reply r = co_await respond(instance, Incoming{"GET", "/api/devices", host, origin});
//
// A request is answered by the first of: its body's size or streaming error, the Host and Origin
// guard, the routing, the body's content type and record (entries that take one), the handler.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rt/awaitable.h"
#include "tarnwick/api/rest/api.h"
#include "tarnwick/api/rest/body.h"
#include "tarnwick/api/rest/server.h"

namespace tarnwick::api::rest {

// Which requests the server refuses before routing, by Host and Origin.
struct Guard {
  bool tls = false;
  // Set in insecure local-only mode: the Host header must name 127.0.0.1 or localhost with it.
  std::optional<std::uint16_t> local_port;
  // The cross-origin mode lets every origin in.
  bool decors = false;
};

struct Instance {
  Api api;
  std::shared_ptr<const Context> ctx;
  Guard guard;
  Bounds bounds;
};

struct Incoming {
  std::string method;
  std::string target;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> content_type = std::nullopt;
  // The whole body as the transport's Accumulator finished it: the bytes, or the size or
  // streaming error, which is the answer whatever the request was.
  std::expected<std::string, body::BodyError> body = std::string();
  Headers handshake = {};  // see Params
};

// The refusal of a request by its Host or Origin header, if any.
std::optional<HandlerError> guard_refusal(const Guard& guard, const Incoming& in);

rt::awaitable<Reply> respond(std::shared_ptr<const Instance> instance, Incoming in);

}  // namespace tarnwick::api::rest
