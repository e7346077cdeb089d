#pragma once
// One server instance's request handling, protocol-neutral: the checks made before routing, the
// routing, the reply budget, the handler task and the request id on the reply.
//
//   Prepared p = prepare(*instance, Incoming{"GET", "/api/devices", host, origin});
//   rt::ByteBudget::Hold held = co_await reserve_reply(*instance, p.reserve());
//   Outgoing out = co_await respond(instance, std::move(p), std::move(held));
//   ...out.held gives its bytes back as out.reply is written
//
// A request is answered by the first of: its body's size or streaming error, the Host and Origin
// guard, the routing, the body's content type and record (entries that take one), the handler.
// Every reply holds its body's bytes in the server's reply budget until they are written; a
// handler whose entry reserves waits for its reservation before it runs, and a transport may give
// up a request while it waits (its client went) and run nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rt/awaitable.h"
#include "rt/byte_budget.h"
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
  // The reply bytes of the whole server (Bounds::reply_bytes).
  std::shared_ptr<rt::ByteBudget> replies;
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

// A request checked and routed, its handler not yet run.
struct Prepared {
  std::string request_id;
  // The answer already, when a check before the handler refused the request.
  std::optional<Reply> refusal;
  const Entry* entry = nullptr;  // else the entry whose handler answers
  Params params;

  // What the handler reserves in the reply budget before it runs.
  std::size_t reserve() const { return entry ? entry->reply_reserve : 0; }
};

// A reply with its bytes in the reply budget, which it gives back as they are written.
struct Outgoing {
  Reply reply;
  rt::ByteBudget::Hold held;
};

Prepared prepare(const Instance& instance, Incoming in);

// `n` bytes of the reply budget, waited for; none (at once) for 0.
rt::awaitable<rt::ByteBudget::Hold> reserve_reply(const Instance& instance, std::size_t n);

// Runs the handler, unless the request was refused already; `held` (the reservation) then holds
// the reply's bytes.
rt::awaitable<Outgoing> respond(std::shared_ptr<const Instance> instance, Prepared prepared,
                                rt::ByteBudget::Hold held);

// Handler tasks running in this process, for tests.
std::size_t live_handlers();

}  // namespace tarnwick::api::rest
