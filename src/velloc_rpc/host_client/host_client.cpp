/*
 * Carries out a client's requests, publishes and subscriptions over state shared with the two
 * workers. A request first registers its reply headers in the context's wait map, then queues its
 * frame with a trigger that the send worker arms; the matching reply, or the closing of the map,
 * ends the wait. Publishes use the same queue but register nothing. Subscriptions are taken from
 * the shared hub, which is set up before the workers start so that early frames are held for the
 * first reader.
 */
#include "velloc_rpc/host_client/host_client.h"

#include <stdexcept>
#include <utility>

#include "rt/race.h"
#include "velloc_schema/schema.h"

namespace velloc_rpc::host_client {

using header::VarHeader;
using header::VarKey;
using header::VarKeyKind;

// ConnectionClosed leaves the switch for the final return, so the function has a result on each
// path while the switch still names every kind.
std::string debug_string(const RequestError& e) {
  switch (e.kind()) {
    case RequestError::Kind::DeviceError:
      return "DeviceError(" + standard_icd::debug_string(e.wire_error()) + ")";
    case RequestError::Kind::UnexpectedReply:
      return "UnexpectedReply";
    case RequestError::Kind::Decode:
      return "Decode(" + std::string(velloc::error::debug_name(e.decode_error())) + ")";
    case RequestError::Kind::SeqNoInUse:
      return "SeqNoInUse";
    case RequestError::Kind::ConnectionClosed:
      break;
  }
  return "ConnectionClosed";
}

std::string debug_string(const SubscriptionRecvError& e) {
  if (e.kind() == SubscriptionRecvError::Kind::Lagged) {
    return "Lagged(" + std::to_string(e.missed()) + ")";
  }
  return "IoClosed";
}

// Gives the lag of the kept frames first, then the kept frames, then the channel, which keeps
// arrival order. With 3 lost and 2 kept, the calls give Lagged(3), the two frames, then live ones.
// The exchange zeroes the count, so that lag is reported once.
rt::awaitable<std::expected<RpcFrame, SubscriptionRecvError>> RawMultiSubscription::recv() {
  if (lost_first_ > 0) {
    co_return std::unexpected(SubscriptionRecvError::lagged(std::exchange(lost_first_, 0)));
  }
  if (!first_.empty()) {
    RpcFrame frame = std::move(first_.front());
    first_.pop_front();
    co_return frame;
  }
  std::expected<RpcFrame, rt::broadcast::RecvError> r = co_await rx_.recv();
  if (r) co_return std::move(*r);
  // A lag is not the end: the receiver stays usable and the next call reads on. Any other channel
  // error is reported as the closed connection.
  if (r.error().kind() == rt::broadcast::RecvError::Kind::Lagged) {
    co_return std::unexpected(SubscriptionRecvError::lagged(r.error().missed()));
  }
  co_return std::unexpected(SubscriptionRecvError::io_closed());
}

HostClient::HostClient(std::shared_ptr<HostContext> ctx, rt::mpsc::Sender<OutgoingFrame> out,
                       std::shared_ptr<util::Subscriptions> subs, util::Stopper stop,
                       velloc_schema::key::Key error_key, header::SeqNumKind seq_kind)
    : ctx_(std::move(ctx)),
      out_(std::move(out)),
      subs_(std::move(subs)),
      stop_(std::move(stop)),
      error_key_(error_key),
      seq_kind_(seq_kind) {}

std::pair<HostClient, ClientWireSide> HostClient::new_manual_priv(
    const HostClientOptions& options) {
  if (options.outgoing_depth == 0) {
    throw std::invalid_argument("HostClient: the outgoing queue depth must be at least 1");
  }
  auto [tx, rx] = rt::mpsc::channel<OutgoingFrame>(options.outgoing_depth);
  auto ctx = std::make_shared<HostContext>(options.subscriber_timeout);
  auto subs = std::make_shared<util::Subscriptions>();
  // Before any worker runs: the device's first frame already finds it.
  subs->hold(standard_icd::LoggingTopic::TOPIC_KEY, LOG_DEPTH);
  subs->keep_frames(KEPT_DEPTH);
  util::Stopper stop;
  // The key is derived from both the path and the schema of WireError, so a device that differs in
  // either answers errors under another key.
  const velloc_schema::key::Key error_key = velloc_schema::key::key_of(
      options.error_path, velloc_schema::schema::named_type_of<standard_icd::WireError>());
  // The client takes copies of the shared pointers here, before the next line moves the originals
  // into the wire side.
  HostClient client(ctx, std::move(tx), subs, stop, error_key, options.seq_kind);
  return {std::move(client), ClientWireSide{std::move(rx), std::move(ctx), std::move(subs), stop}};
}

// `pending` lives in this coroutine, so destroying the coroutine midway also ends the wait.
rt::awaitable<std::expected<RpcFrame, RequestError>> HostClient::send_resp_raw(
    RpcFrame request, velloc_schema::key::Key resp_key) {
  std::expected<PendingReply, RequestError> pending = expect_reply(request.header, resp_key);
  if (!pending) co_return std::unexpected(pending.error());
  co_return co_await pending->send(std::move(request));
}

std::expected<PendingReply, RequestError> HostClient::expect_reply(
    const VarHeader& request, velloc_schema::key::Key resp_key) const {
  const auto closed = std::unexpected(RequestError::connection_closed());
  if (stop_.is_stopped()) return closed;
  // Read once and handed to the pending reply, so the request's key is later folded to the same
  // width as the two expected headers, even if another reply changes the shared width in between.
  const VarKeyKind width = ctx_->key_width.load(std::memory_order_acquire);
  PendingKey expected{VarHeader{VarKey(resp_key).shrunk_to(width), request.seq_no},
                      VarHeader{VarKey(error_key_).shrunk_to(width), request.seq_no}};
  // Registered before the frame goes out, so the reply cannot overtake its wait, and armed only as
  // the frame goes (OutgoingFrame), so no earlier reply can complete it. Withdrawn, or held once
  // sent, when the pending reply goes, also when its request is cancelled from outside.
  auto wait = ctx_->wait_map.register_waiter(expected, PendingMap::Armed::Later);
  // Duplicate means an equal header is awaited or still held; the other failure is reported as a
  // closed connection.
  if (!wait) {
    if (wait.error() == decltype(ctx_->wait_map)::RegisterError::Duplicate) {
      return std::unexpected(RequestError::seq_no_in_use());
    }
    return closed;
  }
  // The pending reply keeps what it needs alive on its own, whatever happens to the handle.
  return PendingReply(ctx_, out_, width, std::move(expected), std::move(*wait));
}

rt::awaitable<std::expected<RpcFrame, RequestError>> PendingReply::send(RpcFrame request) {
  const auto closed = std::unexpected(RequestError::connection_closed());
  // Uses the width from registration, not the context's current one.
  request.header.key.shrink_to(width_);
  std::optional<std::expected<RpcFrame, rt::Closed>> got;
  OutgoingFrame out{std::move(request), wait_.trigger(), ctx_};
  // Tried without suspending first. On a full queue `out` is sent again below, which relies on a
  // refused try_send leaving the frame in place.
  const std::expected<void, rt::mpsc::TrySendError> now = out_.try_send(std::move(out));
  if (!now && now.error() == rt::mpsc::TrySendError::Closed) co_return closed;
  if (!now) {
    // No room: the request waits for it, unless the wait for its reply ends first (a canceller's).
    auto r = co_await rt::race(out_.send(std::move(out)), wait_.wait());
    // Index 1 is the wait's own end. Its outcome is kept in `got` so that the wait is not awaited
    // a second time below.
    if (r.index() == 1) {
      got = std::move(std::get<1>(r));
    } else if (!std::get<0>(r)) {
      co_return closed;
    }
  }
  // The end of the connection reaches this wait through the map, which the receive worker closes
  // as it ends (whatever ended it, the stop signal included): no race per request.
  if (!got) got = co_await wait_.wait();
  if (!*got) co_return closed;
  RpcFrame reply = std::move(**got);
  // Later requests follow the device in either direction: if this one went out with an 8-byte key
  // and the reply has a 2-byte key, the next is folded to two bytes. Comparing with width_ avoids
  // a shared write when nothing changed.
  if (reply.header.key.kind() != width_) {
    ctx_->key_width.store(reply.header.key.kind(), std::memory_order_release);
  }
  // Equality folds keys, so a reply narrower than the expected header still matches. The response
  // header is tested first; a frame that completed the wait without equalling it matched the error
  // header, so its body is read as a WireError.
  if (reply.header == expected_.resp) co_return reply;
  auto e = velloc::de::from_bytes<standard_icd::WireError>(reply.body);
  if (!e) co_return std::unexpected(RequestError::decode(e.error()));
  co_return std::unexpected(RequestError::device_error(*e));
}

rt::awaitable<std::expected<void, rt::Closed>> HostClient::publish_raw(RpcFrame frame,
                                                                       rt::WaitQueue* give_up) {
  // The stop signal and the sender are copied so that the steps after a suspension do not read
  // them through the handle.
  const util::Stopper stop = stop_;
  if (stop.is_stopped()) co_return std::unexpected(rt::Closed{});
  frame.header.key.shrink_to(ctx_->key_width.load(std::memory_order_acquire));
  rt::mpsc::Sender<OutgoingFrame> out = out_;
  // No trigger means the send worker's take() lets the frame through at once, and no context is
  // needed to keep a wait map alive.
  OutgoingFrame queued{std::move(frame), std::nullopt, nullptr};
  auto now = out.try_send(std::move(queued));
  if (now) co_return std::expected<void, rt::Closed>();
  if (now.error() == rt::mpsc::TrySendError::Closed) co_return std::unexpected(rt::Closed{});
  // The queue is full: wait for room unless the connection ends first, or the caller gives up.
  if (give_up != nullptr) {
    // Index 0 is the stop signal, 1 the send and 2 the caller giving up; 0 and 2 both read as
    // Closed, and only 1 carries the queue's own result.
    auto r = co_await rt::race(stop.wait_stopped(), out.send(std::move(queued)), give_up->wait());
    if (r.index() != 1) co_return std::unexpected(rt::Closed{});
    co_return std::get<1>(r);
  }
  auto r = co_await rt::race(stop.wait_stopped(), out.send(std::move(queued)));
  if (r.index() == 0) co_return std::unexpected(rt::Closed{});
  co_return std::get<1>(r);
}

rt::awaitable<std::expected<RawMultiSubscription, rt::Closed>> HostClient::subscribe_multi_raw(
    velloc_schema::key::Key key, std::size_t depth) {
  if (depth == 0)
    throw std::invalid_argument("HostClient: a subscription depth must be at least 1");
  // Two checks are needed: the stop signal may be set while the hub still accepts subscribers, and
  // the hub may refuse on its own.
  if (stop_.is_stopped()) co_return std::unexpected(rt::Closed{});
  auto rx = subs_->subscribe(key, depth);
  if (!rx) co_return std::unexpected(rt::Closed{});
  co_return RawMultiSubscription(std::move(*rx));
}

rt::awaitable<std::expected<HostClient::LogSubscription, rt::Closed>> HostClient::subscribe_logs() {
  if (stop_.is_stopped()) co_return std::unexpected(rt::Closed{});
  // Must name the same topic key that new_manual_priv passed to hold(), or the lines held since
  // the start would not be found.
  auto rx = subs_->subscribe_held(standard_icd::LoggingTopic::TOPIC_KEY, LOG_DEPTH);
  if (!rx) co_return std::unexpected(rt::Closed{});
  co_return LogSubscription(RawMultiSubscription(std::move(*rx)));
}

rt::awaitable<std::expected<std::vector<RawMultiSubscription>, rt::Closed>>
HostClient::subscribe_topics(std::vector<velloc_schema::key::Key> keys, std::size_t depth) {
  if (depth == 0)
    throw std::invalid_argument("HostClient: a subscription depth must be at least 1");
  if (stop_.is_stopped()) co_return std::unexpected(rt::Closed{});
  // All keys go in one call because the first call ends the keeping: asking key by key would leave
  // the later keys without their early frames.
  auto kept = subs_->take_kept(keys, depth);
  if (!kept) co_return std::unexpected(rt::Closed{});
  std::vector<RawMultiSubscription> subscriptions;
  subscriptions.reserve(kept->size());
  // Moving a Kept picks the constructor that also takes over the early frames and their lost
  // count, not just the channel's receiver.
  for (util::Subscriptions::Kept& k : *kept) subscriptions.emplace_back(std::move(k));
  co_return subscriptions;
}

}  // namespace velloc_rpc::host_client
