#include "tarnwick/api/tarnsock/dispatch.h"

#include <algorithm>
#include <type_traits>

#include "tarnwick/api/listener.h"
#include "tarnwick/api/tarnsock/cobs.h"
#include "tarnwick/api/tarnsock/trace_target.h"
#include "tarnwick/stopper.h"
#include "trace/trace.h"
#include "velloc/de.h"

namespace tarnwick::api::tarnsock {
namespace {

using namespace tarnwick_api_icd::tarnsock;

// What a handler holds while it runs: the connection kept from being idle, and its slots of the
// connection (a device call: one, beside its share of the server's device-call budget). The
// semaphores and the budget live as long as what was taken from them.
struct Hold {
  ConnectionBudget::Busy busy;
  std::shared_ptr<rt::Semaphore> semaphore;
  std::vector<rt::Semaphore::Permit> slots;
  std::optional<rt::Semaphore::Permit> device_slot;  // apart: a vector would cost an allocation
  std::shared_ptr<ExchangeBudget> budget;
  std::optional<ExchangeBudget::Ticket> ticket;
};

template <class E>
constexpr bool IS_DEVICE_CALL =
    std::is_same_v<E, ProxyEndpoint> || std::is_same_v<E, PublishEndpoint>;

// The answer to a device call refused for want of room.
template <class E>
typename E::Response too_many_device_calls() {
  std::string reason(TOO_MANY_DEVICE_CALLS);
  if constexpr (std::is_same_v<E, ProxyEndpoint>) {
    return ProxyResponse{HubError{std::move(reason)}};
  } else {
    return PublishResponse{PublishFailed{std::move(reason)}};
  }
}

template <class E>
rt::awaitable<void> run_handler(DispatchContext ctx, VarHeader header, typename E::Request req,
                                Hold hold) {
  detail::LiveTask live(detail::Live::Handler);
  if constexpr (std::is_same_v<E, PingEndpoint>) {
    co_await handle_ping(std::move(ctx), header, req);
  } else if constexpr (std::is_same_v<E, GetDevicesEndpoint>) {
    co_await handle_get_devices(std::move(ctx), header);
  } else if constexpr (std::is_same_v<E, GetSchemasEndpoint>) {
    co_await handle_get_schemas(std::move(ctx), header, req);
  } else if constexpr (std::is_same_v<E, GetLogsEndpoint>) {
    co_await handle_get_logs(std::move(ctx), header, std::move(req));
  } else if constexpr (std::is_same_v<E, GetLogsRangeEndpoint>) {
    co_await handle_get_logs_range(std::move(ctx), header, std::move(req));
  } else if constexpr (std::is_same_v<E, GetTopicsEndpoint>) {
    co_await handle_get_topics(std::move(ctx), header, std::move(req));
  } else if constexpr (std::is_same_v<E, ProxyEndpoint>) {
    co_await handle_proxy(std::move(ctx), header, std::move(req));
  } else if constexpr (std::is_same_v<E, PublishEndpoint>) {
    co_await handle_publish(std::move(ctx), header, std::move(req));
  } else if constexpr (std::is_same_v<E, StartStreamEndpoint>) {
    co_await handle_stream_start(std::move(ctx), header, std::move(req));
  } else {
    static_assert(std::is_same_v<E, StopStreamEndpoint>);
    co_await handle_stream_stop(std::move(ctx), header, req);
  }
  (void)hold;
}

bool key_is(const VarHeader& header, const velloc_schema::key::Key& key) {
  const auto bytes = header.key.bytes();
  return std::equal(bytes.begin(), bytes.end(), key.bytes.begin(), key.bytes.end());
}

}  // namespace

Dispatch::Dispatch(DispatchContext ctx)
    : ctx_(std::move(ctx)),
      device_call_ctx_(ctx_),
      request_slots_(std::make_shared<rt::Semaphore>(ctx_.bounds->max_requests)),
      device_calls_(std::make_shared<rt::Semaphore>(ctx_.bounds->max_device_calls)),
      addr_(addr_text(ctx_.addr)),
      limiter_(ctx_.bounds->bad_frame_events_per_second) {
  // A device call does not keep its connection open: its client may go while it waits on the
  // device. The writer only looks the connection up, so the connection's calls share one.
  device_call_ctx_.writer = std::make_shared<DetachedWriter>(ctx_.writer);
}

namespace {
// Every permit taken: nothing that holds one runs any more.
rt::awaitable<void> all_permits(rt::Semaphore& semaphore, std::size_t permits) {
  std::vector<rt::Semaphore::Permit> all;
  while (all.size() < permits) all.push_back(co_await semaphore.acquire());
}
}  // namespace

rt::awaitable<void> Dispatch::requests_ended() {
  return all_permits(*request_slots_, ctx_.bounds->max_requests);
}

rt::awaitable<void> Dispatch::device_calls_ended() {
  return all_permits(*device_calls_, ctx_.bounds->max_device_calls);
}

bool Dispatch::device_calls_running() const {
  return device_calls_->available() < ctx_.bounds->max_device_calls;
}

template <class E>
rt::awaitable<void> Dispatch::start(const VarHeader& header, std::span<const std::uint8_t> body) {
  TRACE_INFO("Matched handler", ("context.addr", addr_), ("endpoint", E::NAME), ("path", E::PATH));
  typename E::Request req{};
  if constexpr (!std::is_same_v<typename E::Request, velloc::Unit>) {
    auto decoded = velloc::de::from_bytes<typename E::Request>(body);
    if (!decoded) {
      if (limiter_.allow()) TRACE_ERROR("Bad req?");
      co_return;
    }
    req = std::move(*decoded);
  }
  Hold hold{ctx_.writer->busy(), {}, {}, {}, {}, {}};
  if constexpr (std::is_same_v<E, PingEndpoint>) {
    // A ping waits on nothing but the writer: the reader answers it itself, which spares the
    // task (and its race against the stop signal) that every other request gets.
    co_await handle_ping(ctx_, header, req);
  } else if constexpr (IS_DEVICE_CALL<E>) {
    std::optional<rt::Semaphore::Permit> slot = device_calls_->try_acquire();
    hold.budget = ctx_.device_calls;
    if (slot) hold.ticket = hold.budget->try_take(body.size());
    if (!hold.ticket) {
      co_await reply<E>(ctx_, header, too_many_device_calls<E>());
      co_return;
    }
    hold.semaphore = device_calls_;
    hold.device_slot = std::move(slot);
    ctx_.tasks->spawn(run_handler<E>(device_call_ctx_, header, std::move(req), std::move(hold)));
  } else {
    const std::size_t wanted =
        std::min(ctx_.bounds->max_requests, 1 + body.size() / REQUEST_SLOT_BYTES);
    hold.semaphore = request_slots_;
    // The reader is the only one to take slots, so taking them one by one cannot deadlock.
    while (hold.slots.size() < wanted) {
      // Awaited into a local: g++ 12 mishandles a co_await inside a call's arguments.
      rt::Semaphore::Permit permit = co_await request_slots_->acquire();
      hold.slots.push_back(std::move(permit));
    }
    ctx_.tasks->spawn(run_handler<E>(ctx_, header, std::move(req), std::move(hold)));
  }
}

rt::awaitable<void> Dispatch::dispatch(const VarHeader& header,
                                       std::span<const std::uint8_t> body) {
  if (header.key.kind() != velloc_rpc::header::VarKeyKind::Key8) co_return;
  if (key_is(header, PingEndpoint::REQ_KEY)) {
    co_await start<PingEndpoint>(header, body);
    co_return;
  }
  if (key_is(header, ProxyEndpoint::REQ_KEY)) {
    co_await start<ProxyEndpoint>(header, body);
    co_return;
  }
  if (key_is(header, GetDevicesEndpoint::REQ_KEY)) {
    co_await start<GetDevicesEndpoint>(header, body);
    co_return;
  }
  if (key_is(header, GetSchemasEndpoint::REQ_KEY)) {
    co_await start<GetSchemasEndpoint>(header, body);
    co_return;
  }
  if (key_is(header, GetLogsEndpoint::REQ_KEY)) {
    co_await start<GetLogsEndpoint>(header, body);
    co_return;
  }
  if (key_is(header, GetLogsRangeEndpoint::REQ_KEY)) {
    co_await start<GetLogsRangeEndpoint>(header, body);
    co_return;
  }
  if (key_is(header, GetTopicsEndpoint::REQ_KEY)) {
    co_await start<GetTopicsEndpoint>(header, body);
    co_return;
  }
  if (key_is(header, PublishEndpoint::REQ_KEY)) {
    co_await start<PublishEndpoint>(header, body);
    co_return;
  }
  if (key_is(header, StartStreamEndpoint::REQ_KEY)) {
    co_await start<StartStreamEndpoint>(header, body);
    co_return;
  }
  if (key_is(header, StopStreamEndpoint::REQ_KEY)) {
    co_await start<StopStreamEndpoint>(header, body);
    co_return;
  }
}

std::vector<std::uint8_t> reply_head(const velloc_schema::key::Key& resp_key, const VarHeader& req,
                                     std::size_t body_size) {
  std::vector<std::uint8_t> raw;
  raw.reserve(cobs::max_encoded_len(velloc_rpc::header::MAX_HEADER_LEN + body_size) + 1);
  VarHeader{velloc_rpc::header::VarKey(resp_key), req.seq_no}.write_to_vec(raw);
  return raw;
}

std::vector<std::uint8_t> reply_frame(const velloc_schema::key::Key& resp_key, const VarHeader& req,
                                      std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> frame = reply_head(resp_key, req, body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  cobs::encode_frame_in_place(frame);
  return frame;
}

rt::awaitable<void> reply_raw(const DispatchContext& ctx, const velloc_schema::key::Key& resp_key,
                              const VarHeader& req, std::span<const std::uint8_t> body) {
  // Named, then moved: g++ 12 destroys a temporary passed by value to a coroutine twice.
  std::vector<std::uint8_t> frame = reply_frame(resp_key, req, body);
  co_await ctx.writer->write(std::move(frame));
}

rt::awaitable<void> write_reply(const DispatchContext& ctx, std::vector<std::uint8_t> raw) {
  cobs::encode_frame_in_place(raw);
  co_await ctx.writer->write(std::move(raw));
}

}  // namespace tarnwick::api::tarnsock
