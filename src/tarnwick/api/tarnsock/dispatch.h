#pragma once
// From a decoded frame to a running request handler, and from a handler's reply value to a frame
// on the connection.
//
//   Dispatch dispatch(ctx);
//   co_await dispatch.dispatch(header, body);   // starts the handler; waits only for free slots
//
// A frame whose key is not one of the ten request keys in their 8-byte form is dropped without a
// word; one whose body does not decode as the endpoint's request is dropped with "Bad req?". No
// error reply is ever sent for a dropped frame. Each handler runs as a task of its own on the
// connection's strand, one of the connection's group that the stop signal ends (stopper::Group: one
// wait on the signal per connection, not a race per request); it runs on the reader's stack up to
// its first wait. Ping is the exception: the reader answers it itself. Device calls (proxy,
// publish) never make the reader wait: one past the connection's bound or the server's budget is
// refused at once, by the reader (Bounds). Other requests hold slots of the connection until they
// have written their reply; the reader waits for free ones. Every request keeps the connection from
// counting as idle while it is handled.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "icd/tarnsock.h"
#include "rt/awaitable.h"
#include "rt/semaphore.h"
#include "tarnwick/api/report_limiter.h"
#include "tarnwick/api/tarnsock/connection.h"
#include "tarnwick/stopper.h"
#include "velloc/ser.h"
#include "velloc_rpc/header.h"

namespace tarnwick::api::tarnsock {

using velloc_rpc::header::VarHeader;

class Dispatch {
 public:
  explicit Dispatch(DispatchContext ctx);

  // Matches, decodes and starts the frame's handler. Waits while the connection's requests other
  // than device calls hold every slot it has.
  rt::awaitable<void> dispatch(const VarHeader& header, std::span<const std::uint8_t> body);

  // Completes once every request other than a device call has ended; for the reader, once it
  // dispatches no more.
  rt::awaitable<void> requests_ended();
  // The same for the device calls, and whether one runs now.
  rt::awaitable<void> device_calls_ended();
  bool device_calls_running() const;

  const DispatchContext& context() const { return ctx_; }
  ReportLimiter& limiter() { return limiter_; }
  // The peer's address as events show it.
  const std::string& addr() const { return addr_; }

 private:
  template <class E>
  rt::awaitable<void> start(const VarHeader& header, std::span<const std::uint8_t> body);

  DispatchContext ctx_;
  DispatchContext device_call_ctx_;  // ctx_ with a DetachedWriter
  std::shared_ptr<rt::Semaphore> request_slots_;
  std::shared_ptr<rt::Semaphore> device_calls_;
  std::string addr_;  // formatted once
  ReportLimiter limiter_;
};

// The frame of a reply: the response key (8 bytes) and the request's sequence number in its
// width, then `body`, in COBS and ended by 0x00.
std::vector<std::uint8_t> reply_frame(const velloc_schema::key::Key& resp_key, const VarHeader& req,
                                      std::span<const std::uint8_t> body);

// Writes the reply; a failed write drops it silently.
rt::awaitable<void> reply_raw(const DispatchContext& ctx, const velloc_schema::key::Key& resp_key,
                              const VarHeader& req, std::span<const std::uint8_t> body);

// The header of a reply_frame, unencoded, in a buffer with room for the frame of a body of
// `body_size` bytes: the body is appended to it and write_reply makes the frame where it is.
std::vector<std::uint8_t> reply_head(const velloc_schema::key::Key& resp_key, const VarHeader& req,
                                     std::size_t body_size);
// Writes what reply_raw writes for the header and body in `raw`; a failed write drops it.
rt::awaitable<void> write_reply(const DispatchContext& ctx, std::vector<std::uint8_t> raw);

// Room made for a reply value's encoding before it is known: the answers to device calls and
// their refusals fit, so that a reply costs one buffer.
inline constexpr std::size_t TYPICAL_REPLY_BODY = 64;

template <class E>
rt::awaitable<void> reply(const DispatchContext& ctx, const VarHeader& req,
                          const typename E::Response& value) {
  std::vector<std::uint8_t> raw = reply_head(E::RESP_KEY, req, TYPICAL_REPLY_BODY);
  velloc::ser::serialize_into(raw, value);
  co_await write_reply(ctx, std::move(raw));
}

// ---- handlers: each writes exactly one reply, or none if the service stops meanwhile or (a device
// call) its client has gone and it gave up waiting on its device ----

namespace tsi = tarnwick_api_icd::tarnsock;

rt::awaitable<void> handle_ping(DispatchContext ctx, VarHeader header, std::uint32_t value);
rt::awaitable<void> handle_get_devices(DispatchContext ctx, VarHeader header);
rt::awaitable<void> handle_get_schemas(DispatchContext ctx, VarHeader header, std::uint64_t serial);
rt::awaitable<void> handle_get_logs(DispatchContext ctx, VarHeader header, tsi::LogsRequest req);
rt::awaitable<void> handle_get_logs_range(DispatchContext ctx, VarHeader header,
                                          tsi::LogsRangeRequest req);
rt::awaitable<void> handle_get_topics(DispatchContext ctx, VarHeader header,
                                      tsi::TopicsRequest req);
rt::awaitable<void> handle_proxy(DispatchContext ctx, VarHeader header, tsi::ProxyRequest req);
rt::awaitable<void> handle_publish(DispatchContext ctx, VarHeader header, tsi::PublishRequest req);
rt::awaitable<void> handle_stream_start(DispatchContext ctx, VarHeader header,
                                        tsi::StreamStartRequest req);
rt::awaitable<void> handle_stream_stop(DispatchContext ctx, VarHeader header, tsi::Uuidv7 id);

// The stored name without leading and trailing white space (every character with the Unicode
// White_Space property); the inner text unchanged.
std::string trim_white_space(std::string_view name);
namespace detail {
// The same, decoding every character: what trim_white_space falls back to, and its tests' oracle.
std::string trim_white_space_decoding(std::string_view name);
}  // namespace detail

}  // namespace tarnwick::api::tarnsock
