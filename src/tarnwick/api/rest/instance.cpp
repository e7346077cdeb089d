#include "tarnwick/api/rest/instance.h"

// GCC 12 takes a coroutine of this file, inlined into its caller, for a frame freed with the wrong
// operator delete: a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/logger.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "rt/task.h"
#include "tarnwick/stopper.h"

namespace tarnwick::api::rest {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

HandlerError refused() { return HandlerError{403, "Cross-origin request refused", {}}; }

HandlerError body_refusal(body::BodyError e) {
  return HandlerError{e.status, std::move(e.message), {}};
}

template <class Record>
std::optional<HandlerError> take_record(std::expected<Record, body::BodyError> record,
                                        Params& params) {
  if (!record) return body_refusal(std::move(record.error()));
  params.body = std::move(*record);
  return std::nullopt;
}

// The content type and the record of an entry that takes a body, into its parameters.
std::optional<HandlerError> read_body(BodyKind kind, const std::optional<std::string>& content_type,
                                      std::string_view bytes, Params& params) {
  const std::optional<std::string_view> type =
      content_type ? std::optional<std::string_view>(*content_type) : std::nullopt;
  switch (kind) {
    case BodyKind::None:
      break;
    case BodyKind::Proxy:
      return take_record(body::read_proxy_request(type, bytes), params);
    case BodyKind::Publish:
      return take_record(body::read_publish_request(type, bytes), params);
  }
  return std::nullopt;
}

void refuse(Prepared& p, const HandlerError& e) {
  p.refusal = render_error(e, p.request_id);
  p.entry = nullptr;
  p.params = {};
}

// Only the listener's own names, with its port or none: a page on another name that resolves to
// the loopback address (DNS rebinding) is refused.
bool local_host(std::string_view host, std::uint16_t port) {
  const std::string with_port = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (host.size() < name.size() || !equal_ignoring_case(host.substr(0, name.size()), name)) {
      continue;
    }
    const std::string_view rest = host.substr(name.size());
    if (rest.empty() || rest == with_port) return true;
  }
  return false;
}

std::atomic<std::size_t> LIVE_HANDLERS{0};

// The handler's result; nothing when it failed, which is reported here, in the handler's own task
// when it has one: a handler that outlives its connection (its client went) has nobody else to
// report it. A broken invariant behind the handler (a registry failure) ends this request only.
// What the stop cuts short (a device call whose device is let go) is no failure to report.
using Answer = std::optional<HandlerResult>;

rt::awaitable<Answer> counted_handler(const Entry& entry, std::shared_ptr<const Instance> instance,
                                      Params params) {
  LIVE_HANDLERS.fetch_add(1, std::memory_order_relaxed);
  struct Done {
    ~Done() { LIVE_HANDLERS.fetch_sub(1, std::memory_order_relaxed); }
  } done;
  try {
    co_return co_await entry.handler(instance->ctx, std::move(params));
  } catch (const std::exception& e) {
    if (!stopper::GLOBO_STOP.is_closed()) {
      instance->api.logger->critical("handler {} failed: {}", entry.operation_id, e.what());
    }
  }
  co_return std::nullopt;
}

// The handler's task, joined: it runs on when its caller is cancelled.
rt::awaitable<Answer> in_own_task(const Entry& entry, std::shared_ptr<const Instance> instance,
                                  Params params) {
  co_return co_await rt::spawn(counted_handler(entry, std::move(instance), std::move(params)))
      .join();
}

// The handler's reply with the request id, or its error rendered.
Outgoing rendered(Answer answer, const std::string& request_id, rt::ByteBudget::Hold held) {
  Outgoing out{Reply{}, std::move(held)};
  if (!answer) {
    out.reply = render_error(HandlerError{500, "Internal Server Error", {}}, request_id);
  } else if (*answer) {
    out.reply = std::move(**answer);
    add_request_id(out.reply, request_id);
  } else {
    out.reply = render_error(answer->error(), request_id);
  }
  out.held.resize(out.reply.body.size());
  return out;
}

// The request itself is not kept here: its parameters went to the handler, and a coroutine frame
// past what the runtime recycles (about a kilobyte) is allocated anew for every request.
rt::awaitable<Outgoing> answered(std::string request_id, rt::awaitable<Answer> handler,
                                 rt::ByteBudget::Hold held) {
  Answer answer = co_await std::move(handler);
  co_return rendered(std::move(answer), request_id, std::move(held));
}

// The handler's task when nobody joins it: its reply goes to `to`, which keeps the reply budget
// that `held` is in.
rt::awaitable<void> answer_into(std::shared_ptr<Answering> to, std::string request_id,
                                rt::awaitable<Answer> handler, rt::ByteBudget::Hold held) {
  Answer answer = co_await std::move(handler);
  to->give(rendered(std::move(answer), request_id, std::move(held)));
}

Outgoing refusal(Reply reply, rt::ByteBudget::Hold held) {
  Outgoing out{std::move(reply), std::move(held)};
  out.held.resize(out.reply.body.size());
  return out;
}

rt::awaitable<Outgoing> refused_at_once(Reply reply, rt::ByteBudget::Hold held) {
  co_return refusal(std::move(reply), std::move(held));
}

}  // namespace

std::optional<HandlerError> guard_refusal(const Guard& guard, const Incoming& in) {
  if (guard.local_port && !(in.host ? local_host(*in.host, *guard.local_port) : in.host_optional)) {
    return HandlerError{403, "Host not allowed", {}};
  }
  if (in.origin && !guard.decors) {
    // A browser names the page's origin; only pages of this server itself may read its replies.
    const std::string own = std::string(guard.tls ? "https://" : "http://") + in.host.value_or("");
    if (!in.host || !equal_ignoring_case(*in.origin, own)) return refused();
  }
  return std::nullopt;
}

Prepared route_request(const Instance& instance, Incoming in) {
  Prepared p{new_request_id(), std::nullopt, nullptr, {}};
  if (auto refusal = guard_refusal(instance.guard, in)) {
    refuse(p, *refusal);
    return p;
  }
  Route route = instance.api.table.route(in.method, in.target);
  if (auto* error = std::get_if<HandlerError>(&route)) {
    refuse(p, *error);
    return p;
  }
  auto& routed = std::get<Routed>(route);
  routed.params.handshake = std::move(in.handshake);
  p.entry = routed.entry;
  p.params = std::move(routed.params);
  return p;
}

void take_body(Prepared& prepared, const std::optional<std::string>& content_type,
               std::expected<std::string, body::BodyError> body) {
  if (!prepared.reads_body()) return;
  if (!body) {
    refuse(prepared, body_refusal(std::move(body.error())));
  } else if (auto refusal = read_body(prepared.entry->body, content_type, *body, prepared.params)) {
    refuse(prepared, *refusal);
  }
}

Prepared prepare(const Instance& instance, Incoming in) {
  std::optional<std::string> content_type = std::move(in.content_type);
  std::expected<std::string, body::BodyError> body = std::move(in.body);
  Prepared p = route_request(instance, std::move(in));
  take_body(p, content_type, std::move(body));
  return p;
}

Prepared refuse(const HandlerError& e) {
  Prepared p{new_request_id(), std::nullopt, nullptr, {}};
  refuse(p, e);
  return p;
}

rt::awaitable<rt::ByteBudget::Hold> reserve_reply(const Instance& instance, std::size_t n) {
  if (n == 0) co_return instance.replies->take(0);
  co_return co_await instance.replies->reserve(n);
}

rt::awaitable<Outgoing> respond(std::shared_ptr<const Instance> instance, Prepared prepared,
                                rt::ByteBudget::Hold held, HandlerRun how) {
  if (!prepared.entry) {
    return refused_at_once(std::move(prepared.refusal).value_or(Reply{}), std::move(held));
  }
  const Entry& entry = *prepared.entry;
  rt::awaitable<Answer> handler =
      how == HandlerRun::OwnTask && !entry.answers_at_once
          ? in_own_task(entry, instance, std::move(prepared.params))
          : counted_handler(entry, instance, std::move(prepared.params));
  return answered(std::move(prepared.request_id), std::move(handler), std::move(held));
}

rt::awaitable<std::optional<Outgoing>> Answering::reply() {
  co_await done_.wait();
  std::optional<Outgoing> out;
  {
    std::lock_guard lock(mutex_);
    out = std::move(reply_);
  }
  co_return out;
}

void Answering::depart() {
  {
    std::lock_guard lock(mutex_);
    departed_ = true;
  }
  done_.close();
}

void Answering::give(Outgoing out) {
  {
    std::lock_guard lock(mutex_);
    if (departed_) return;  // dropped, with its bytes
    reply_.emplace(std::move(out));
  }
  done_.close();
}

std::shared_ptr<Answering> answer_apart(std::shared_ptr<const Instance> instance, Prepared prepared,
                                        rt::ByteBudget::Hold held) {
  auto answering = std::make_shared<Answering>(instance);
  if (!prepared.entry) {
    answering->give(refusal(std::move(prepared.refusal).value_or(Reply{}), std::move(held)));
    return answering;
  }
  // Named: g++ 12 destroys a temporary passed by value to a coroutine twice.
  rt::awaitable<Answer> handler =
      counted_handler(*prepared.entry, std::move(instance), std::move(prepared.params));
  rt::spawn(
      answer_into(answering, std::move(prepared.request_id), std::move(handler), std::move(held)));
  return answering;
}

std::size_t live_handlers() { return LIVE_HANDLERS.load(std::memory_order_relaxed); }

}  // namespace tarnwick::api::rest

#pragma GCC diagnostic pop
