#include "tarnwick/api/rest/instance.h"

// GCC 12 takes the respond coroutine, inlined into its caller, for a frame freed with the wrong
// operator delete: a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/logger.h>

#include <algorithm>
#include <exception>

#include "rt/task.h"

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
std::optional<HandlerError> read_body(BodyKind kind, const Incoming& in, Params& params) {
  const std::optional<std::string_view> content_type =
      in.content_type ? std::optional<std::string_view>(*in.content_type) : std::nullopt;
  switch (kind) {
    case BodyKind::None:
      break;
    case BodyKind::Proxy:
      return take_record(body::read_proxy_request(content_type, *in.body), params);
    case BodyKind::Publish:
      return take_record(body::read_publish_request(content_type, *in.body), params);
  }
  return std::nullopt;
}

}  // namespace

std::optional<HandlerError> guard_refusal(const Guard& guard, const Incoming& in) {
  if (guard.local_port) {
    // Only the listener's own names: a page on another name that resolves to the loopback
    // address (DNS rebinding) is refused.
    const std::string port = ":" + std::to_string(*guard.local_port);
    const bool ours = in.host && (equal_ignoring_case(*in.host, "127.0.0.1" + port) ||
                                  equal_ignoring_case(*in.host, "localhost" + port));
    if (!ours) return refused();
  }
  if (in.origin && !guard.decors) {
    // A browser names the page's origin; only pages of this server itself may read its replies.
    const std::string own = std::string(guard.tls ? "https://" : "http://") + in.host.value_or("");
    if (!in.host || !equal_ignoring_case(*in.origin, own)) return refused();
  }
  return std::nullopt;
}

rt::awaitable<Reply> respond(std::shared_ptr<const Instance> instance, Incoming in) {
  const std::string request_id = new_request_id();
  if (!in.body) co_return render_error(body_refusal(std::move(in.body.error())), request_id);
  if (auto refusal = guard_refusal(instance->guard, in)) {
    co_return render_error(*refusal, request_id);
  }
  Route route = instance->api.table.route(in.method, in.target);
  if (auto* error = std::get_if<HandlerError>(&route)) co_return render_error(*error, request_id);
  auto& routed = std::get<Routed>(route);
  if (auto refusal = read_body(routed.entry->body, in, routed.params)) {
    co_return render_error(*refusal, request_id);
  }
  routed.params.handshake = std::move(in.handshake);
  // A task of its own: it runs to its end even when nobody waits for it any more.
  auto task = rt::spawn(routed.entry->handler(instance->ctx, std::move(routed.params)));
  HandlerResult result;
  try {
    result = co_await task.join();
  } catch (const std::exception& e) {
    // A broken invariant behind the handler (a registry failure) ends this request only.
    instance->api.logger->critical("handler {} failed: {}", routed.entry->operation_id, e.what());
    co_return render_error(HandlerError{500, "Internal Server Error", {}}, request_id);
  }
  if (!result) co_return render_error(result.error(), request_id);
  add_request_id(*result, request_id);
  co_return std::move(*result);
}

}  // namespace tarnwick::api::rest

#pragma GCC diagnostic pop
