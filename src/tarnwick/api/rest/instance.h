#pragma once
// One server instance's request handling, protocol-neutral: the checks made before routing, the
// routing, the reply budget, the handler task and the request id on the reply.
//
//   Prepared p = prepare(*instance, Incoming{"GET", "/api/devices", host, origin});
//   // or, where the body is read only once the route is known (HTTP/1.1):
//   Prepared p = route_request(*instance, std::move(head));
//   if (p.reads_body()) take_body(p, content_type, std::move(body));   // else the body is dropped
//   rt::ByteBudget::Hold held = co_await reserve_reply(*instance, p.reserve());
//   Outgoing out = co_await respond(instance, std::move(p), std::move(held));
//   ...out.held gives its bytes back as out.reply is written
//   // or, where the connection may go while the handler waits (a device call over HTTP/1.1):
//   std::shared_ptr<Answering> a = answer_apart(instance, std::move(p), std::move(held));
//
// A request is answered by the first of: the Host and Origin guard, the routing, then for entries
// that take a body its size or streaming error, its content type and its record, and the handler.
// A body sent to any other route is not looked at.
// Every reply holds its body's bytes in the server's reply budget until they are written; a
// handler whose entry reserves waits for its reservation before it runs, and a transport may give
// up a request while it waits (its client went) and run nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rt/awaitable.h"
#include "rt/byte_budget.h"
#include "rt/wait_queue.h"
#include "tarnwick/api/rest/api.h"
#include "tarnwick/api/rest/body.h"
#include "tarnwick/api/rest/server.h"

namespace tarnwick::api::rest {

// Which requests the server refuses before routing, by Host and Origin.
struct Guard {
  bool tls = false;
  // Set in insecure local-only mode: the Host header must name 127.0.0.1 or localhost, with this
  // port or none.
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
  // The connections the server has ended, while their clients close (Bounds::linger).
  std::shared_ptr<Linger> linger;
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
  // HTTP/1.0 requests may leave Host out.
  bool host_optional = false;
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
  // The entry takes the request's body: it is read for it, and a body refusal comes first.
  bool reads_body() const { return entry && entry->body != BodyKind::None; }
};

// A reply with its bytes in the reply budget, which it gives back as they are written.
struct Outgoing {
  Reply reply;
  rt::ByteBudget::Hold held;
};

// route_request, then take_body with the body and content type `in` carries.
Prepared prepare(const Instance& instance, Incoming in);

// The guard and the routing, for a request whose body has not been read (`in.body` unused).
Prepared route_request(const Instance& instance, Incoming in);

// The body of a request whose entry reads one, into its parameters: its size or streaming error,
// the content type, the record; a failure is the request's answer. Nothing for other requests.
void take_body(Prepared& prepared, const std::optional<std::string>& content_type,
               std::expected<std::string, body::BodyError> body);

// A request refused before it could be routed (by the transport's own checks).
Prepared refuse(const HandlerError& e);

// The transports' own refusals: a request whose framing the parser does not take, and one whose
// header block (or list) passes Bounds::header_limit.
inline HandlerError malformed_request() { return HandlerError{400, "Bad Request", {}}; }
inline HandlerError headers_too_large() {
  return HandlerError{431, "Request Header Fields Too Large", {}};
}

// `n` bytes of the reply budget, waited for; none (at once) for 0.
rt::awaitable<rt::ByteBudget::Hold> reserve_reply(const Instance& instance, std::size_t n);

// Where the handler runs: as a task of its own, which runs to its end even when the caller is
// cancelled (a connection's task, raced against the stop signal); or within a caller that nothing
// cancels (a task of its own already), which spares a spawn, a join and their trips through the
// executor. A handler that answers at once (Entry::answers_at_once) runs within the caller either
// way: there is no await of its own where a cancellation could stop it.
enum class HandlerRun { OwnTask, InCaller };

// Runs the handler, unless the request was refused already; `held` (the reservation) then holds
// the reply's bytes.
rt::awaitable<Outgoing> respond(std::shared_ptr<const Instance> instance, Prepared prepared,
                                rt::ByteBudget::Hold held, HandlerRun how = HandlerRun::OwnTask);

// The reply of a handler that runs in a task of its own, for a connection that may end before it
// comes (HTTP/1.1 while a device call waits on its device):
//
//   std::shared_ptr<Answering> a = answer_apart(instance, std::move(p), std::move(held));
//   ...the connection's watch calls a->depart() once its client is known gone, or it is closed
//   std::optional<Outgoing> out = co_await a->reply();   // nothing: it departed first
//
// - Ordering: reply() completes with whichever came first, the handler's reply or depart(). A
//   reply that comes after depart() is dropped at once, its bytes given back to the reply budget.
// - The handler runs to its end either way (what it records stays; a failure of it is reported
//   from its own task, which has nobody else to report it to once the connection has gone).
// - reply() is awaited once, by the connection; cancelled (the stop), it leaves the handler
//   running, its reply dropped with the last reference. depart() and the reply's delivery may come
//   from any thread; nothing here holds a lock while it waits.
class Answering {
 public:
  explicit Answering(std::shared_ptr<const Instance> instance) : instance_(std::move(instance)) {}

  rt::awaitable<std::optional<Outgoing>> reply();
  void depart();
  // The handler's reply, from its task.
  void give(Outgoing out);

 private:
  // The reply's bytes are in the instance's reply budget, which must outlive them.
  std::shared_ptr<const Instance> instance_;
  std::mutex mutex_;
  std::optional<Outgoing> reply_;  // under mutex_
  bool departed_ = false;          // under mutex_: a reply after it is dropped
  rt::WaitQueue done_;
};

// Starts the handler in a task of its own (a request refused already is answered at once), its
// reply to be taken from what this returns.
std::shared_ptr<Answering> answer_apart(std::shared_ptr<const Instance> instance, Prepared prepared,
                                        rt::ByteBudget::Hold held);

// Handler tasks running in this process, for tests.
std::size_t live_handlers();

}  // namespace tarnwick::api::rest
