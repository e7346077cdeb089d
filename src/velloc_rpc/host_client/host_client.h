#pragma once
// HostClient: the service's handle to one connected device, the same over every transport.
//
//   auto [client, side] = HostClient::new_manual_priv(options);   // then start the two workers
//   auto pong = co_await client.send_resp<standard_icd::PingEndpoint>(42);
//   auto logs = co_await client.subscribe_logs();     // every line since the connection opened
//   auto line = co_await logs->recv();
//   auto topics = co_await client.subscribe_topics(keys, 64);  // each from its first message
//   co_await client.wait_closed();                                // the connection has ended
//
// - Copies share the connection: its pending requests, outgoing queue, subscriptions, sequence
//   counter and stop signal. The connection ends when the last copy is destroyed (its outgoing
//   queue then closes and the send worker ends), when a worker's transport fails, or on close().
//   The workers hold their own references, which do not count as handles.
// - A subscription sees the frames that come after it is made, with two exceptions, so that
//   nothing the device sends from the moment its connection opens is lost to the hub's recording,
//   however late it subscribes (after requests that check the device and fetch its schema report,
//   say). Every client subscribes to the device's log lines when it is made, before its receive
//   worker can route a frame, and keeps that subscription for the first subscribe_logs(); and it
//   keeps every other frame that neither a subscription nor a request takes until the first
//   subscribe_topics(), which hands each of its subscriptions the frames of its key (a caller makes
//   it before anyone else can subscribe to those keys). Until then the lines wait in a
//   ring of LOG_DEPTH and the other frames in one of KEPT_DEPTH: a device that floods meanwhile
//   costs no more memory than that, and the first reader learns how many of its own were
//   overwritten (SubscriptionRecvError::Lagged).
// - Requests have no time-out; a caller that needs a deadline races the request
//   (rt::race(client.send_resp<E>(v), rt::sleep(500ms))). A cancelled request withdraws its wait;
//   if it had been sent, its header stays in use until the device answers it (PendingReply).
// - The client starts with 8-byte keys and adopts the key width of the device's replies; every key
//   it sends is folded to the current width.
// - A handle must outlive the operations it runs. Nothing here logs; the workers do.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rt/broadcast.h"
#include "rt/closed.h"
#include "rt/mpsc.h"
#include "rt/wait_queue.h"
#include "velloc/de.h"
#include "velloc/error.h"
#include "velloc/ser.h"
#include "velloc_rpc/header.h"
#include "velloc_rpc/host_client/context.h"
#include "velloc_rpc/host_client/errors.h"
#include "velloc_rpc/host_client/rpc_frame.h"
#include "velloc_rpc/host_client/schema_report.h"
#include "velloc_rpc/host_client/util.h"
#include "velloc_rpc/standard_icd.h"

namespace velloc_rpc::host_client {

namespace raw_usb {
struct UsbDeviceInfo;
}

// One receiver of a host-bound topic: the frames published under its key, in arrival order. One
// made by HostClient::subscribe_topics first gives the frames kept for it (after the lag of those
// that were overwritten), then those of its channel.
class RawMultiSubscription {
 public:
  explicit RawMultiSubscription(rt::broadcast::Receiver<RpcFrame> rx) : rx_(std::move(rx)) {}
  explicit RawMultiSubscription(util::Subscriptions::Kept kept)
      : rx_(std::move(kept.rx)),
        first_(std::make_move_iterator(kept.first.begin()),
               std::make_move_iterator(kept.first.end())),
        lost_first_(kept.lost) {}

  rt::awaitable<std::expected<RpcFrame, SubscriptionRecvError>> recv();

 private:
  rt::broadcast::Receiver<RpcFrame> rx_;
  std::deque<RpcFrame> first_;
  std::uint64_t lost_first_ = 0;
};

// A typed receiver: the next message that decodes as T; frames that do not decode are skipped.
template <velloc::Described T>
class MultiSubscription {
 public:
  explicit MultiSubscription(RawMultiSubscription raw) : raw_(std::move(raw)) {}

  rt::awaitable<std::expected<T, SubscriptionRecvError>> recv() {
    for (;;) {
      std::expected<RpcFrame, SubscriptionRecvError> frame = co_await raw_.recv();
      if (!frame) co_return std::unexpected(frame.error());
      std::expected<T, velloc::error::Error> v = velloc::de::from_bytes<T>(frame->body);
      if (v) co_return std::move(*v);
    }
  }

 private:
  RawMultiSubscription raw_;
};

struct HostClientOptions {
  std::chrono::nanoseconds subscriber_timeout{0};  // kept, never read
  std::string error_path = std::string(standard_icd::ERROR_PATH);
  std::size_t outgoing_depth = 64;  // at least 1
  header::SeqNumKind seq_kind = header::SeqNumKind::Seq4;
};

// What the maker of a client hands to the two workers (util::in_worker, util::out_worker), or to
// util::spawn_workers.
struct ClientWireSide {
  rt::mpsc::Receiver<OutgoingFrame> outgoing;
  std::shared_ptr<HostContext> context;
  std::shared_ptr<util::Subscriptions> subscriptions;
  util::Stopper stopper;
};

template <class E>
concept EndpointType = requires {
  typename E::Request;
  typename E::Response;
  E::REQ_KEY;
  E::RESP_KEY;
};
template <class T>
concept TopicType = requires {
  typename T::Message;
  T::TOPIC_KEY;
};

class HostClient;

// A request's wait for its reply, registered before the request is sent: a caller that must act
// between the checks and the send (record the request in the history) learns first whether the
// reply could be told apart, and sends only then. Move-only.
//
// Only the reply to this request completes the wait: the wait takes a reply only once the send
// worker has taken the request off the outgoing queue, so a reply under the same header that comes
// before (the late answer to an earlier request under this number) cannot be taken for it. When
// the wait ends without the reply (destroyed, or cancelled) before the request has gone, the
// request is never sent and the header is free at once. Once it has gone, the device may answer
// it at any time until the connection ends, so its header stays in use until the reply comes
// (and is dropped: nobody waits for it) or the connection ends; a request under an equal header
// is refused meanwhile (SeqNoInUse). A connection holds at most HostContext::MAX_HELD_REPLIES such
// headers, the oldest let go past that.
class PendingReply {
  using Registration = PendingMap::Registration;

 public:
  // Sends `request`, whose header is the one the wait was registered for, and awaits the reply
  // under the response key or the error key. Once only.
  rt::awaitable<std::expected<RpcFrame, RequestError>> send(RpcFrame request);

  // Ends the wait from elsewhere (any thread), as the end of the connection would: send() fails
  // with ConnectionClosed, also while the request waits for room in the outgoing queue or in it;
  // a request that has not gone by then is never sent. True when it did; nothing once the reply
  // has come or the wait has been withdrawn. Keeps the connection's shared state (not the
  // connection) alive while it lives.
  class Canceller {
   public:
    bool cancel() const { return wait_.cancel(); }

   private:
    friend class PendingReply;
    Canceller(std::shared_ptr<HostContext> ctx, Registration::Canceller wait)
        : ctx_(std::move(ctx)), wait_(std::move(wait)) {}
    std::shared_ptr<HostContext> ctx_;  // holds the wait map
    Registration::Canceller wait_;
  };
  Canceller canceller() const { return Canceller(ctx_, wait_.canceller()); }

 private:
  friend class HostClient;
  PendingReply(std::shared_ptr<HostContext> ctx, rt::mpsc::Sender<OutgoingFrame> out,
               header::VarKeyKind width, PendingKey expected, Registration wait)
      : ctx_(std::move(ctx)),
        out_(std::move(out)),
        width_(width),
        expected_(std::move(expected)),
        wait_(std::move(wait)) {}

  // Declared before the registration, which must go first: the map lives in the context.
  std::shared_ptr<HostContext> ctx_;
  rt::mpsc::Sender<OutgoingFrame> out_;
  header::VarKeyKind width_;
  PendingKey expected_;
  Registration wait_;
};

class HostClient {
 public:
  // A client and its wire side, its log subscription taken (subscribe_logs) and its frames kept
  // (subscribe_topics); nothing runs until the caller starts the two workers over its transport.
  // An outgoing depth of 0 is a programming error (std::invalid_argument).
  static std::pair<HostClient, ClientWireSide> new_manual_priv(const HostClientOptions& options);

  // Opens the first device on the USB bus that `select` accepts and starts its workers
  // (raw_usb/raw_usb.h); a blocking call. The error is one of the constructor's fixed texts.
  static std::expected<HostClient, std::string> try_new_raw_usb(
      const std::function<bool(const raw_usb::UsbDeviceInfo&)>& select);

  // Sends `request` (its key folded to the current width, its sequence number as given) and
  // awaits the reply under `resp_key` or the error key with the same sequence number. The reply
  // comes back as received, in the device's widths.
  rt::awaitable<std::expected<RpcFrame, RequestError>> send_resp_raw(
      RpcFrame request, velloc_schema::key::Key resp_key);

  // The first half of send_resp_raw: registers the wait for the reply to a request with this
  // header (its key folded to the current width), and sends nothing. SeqNoInUse when an equal
  // reply header is already awaited, or held for a request sent whose caller stopped waiting
  // (PendingReply); ConnectionClosed once the connection has ended.
  std::expected<PendingReply, RequestError> expect_reply(const header::VarHeader& request,
                                                         velloc_schema::key::Key resp_key) const;

  // A typed request under the next sequence number (4 bytes).
  template <EndpointType E>
  rt::awaitable<std::expected<typename E::Response, RequestError>> send_resp(
      typename E::Request request) {
    const std::uint32_t seq = ctx_->seq_counter.fetch_add(1, std::memory_order_relaxed);
    RpcFrame frame{{E::REQ_KEY, header::SeqNum::seq4(seq)}, encode_body(request)};
    std::expected<RpcFrame, RequestError> reply =
        co_await send_resp_raw(std::move(frame), E::RESP_KEY);
    if (!reply) co_return std::unexpected(reply.error());
    auto v = velloc::de::from_bytes<typename E::Response>(reply->body);
    if (!v) co_return std::unexpected(RequestError::decode(v.error()));
    co_return std::move(*v);
  }

  // Queues a frame for a device-bound topic (key folded to the current width); success means
  // queued. rt::Closed once the connection has ended, or when `give_up` (if given) closes while
  // the frame waits for room in a full queue: the frame is then dropped.
  rt::awaitable<std::expected<void, rt::Closed>> publish_raw(RpcFrame frame,
                                                             rt::WaitQueue* give_up = nullptr);

  // Joins the topic's channel, or makes one of `depth` frames (rounded up to a power of two);
  // rt::Closed once the receive worker has ended. A depth of 0 is a programming error.
  rt::awaitable<std::expected<RawMultiSubscription, rt::Closed>> subscribe_multi_raw(
      velloc_schema::key::Key key, std::size_t depth);

  template <TopicType T>
  rt::awaitable<std::expected<MultiSubscription<typename T::Message>, rt::Closed>> subscribe_multi(
      std::size_t depth) {
    auto raw = co_await subscribe_multi_raw(T::TOPIC_KEY, depth);
    if (!raw) co_return std::unexpected(raw.error());
    co_return MultiSubscription<typename T::Message>(std::move(*raw));
  }

  // The ring of the log subscription that every client takes when it is made.
  static constexpr std::size_t LOG_DEPTH = 64;
  using LogSubscription = MultiSubscription<standard_icd::LoggingTopic::Message>;
  // The device's log lines (the standard logging topic). The first call gets the subscription
  // taken when the client was made, holding the lines since the connection opened (the newest
  // LOG_DEPTH of them); a later call, or one of subscribe_multi on the logging topic, sees the
  // lines from the call on. rt::Closed once the receive worker has ended.
  rt::awaitable<std::expected<LogSubscription, rt::Closed>> subscribe_logs();

  // The ring of the frames a client keeps for its first subscribe_topics.
  static constexpr std::size_t KEPT_DEPTH = 64;
  // One subscription per key, in order, as subscribe_multi_raw makes them. The first call hands
  // each the frames the device has sent under its key since the connection opened that neither a
  // subscription nor a request took (of the newest KEPT_DEPTH frames that the client kept for all
  // keys; those of its key that were overwritten read as lag), and ends the keeping; a later call
  // sees the frames from the call on. rt::Closed once the receive worker has ended.
  rt::awaitable<std::expected<std::vector<RawMultiSubscription>, rt::Closed>> subscribe_topics(
      std::vector<velloc_schema::key::Key> keys, std::size_t depth);

  // Fetches the device's schema report (schema_fetch.cpp). The stream of schema items ends when
  // none has arrived for `item_wait`; the first one is awaited from the moment the fetch starts.
  static constexpr std::chrono::milliseconds SCHEMA_ITEM_WAIT{100};
  rt::awaitable<std::expected<SchemaReport, SchemaReportError>> get_schema_report(
      std::chrono::milliseconds item_wait = SCHEMA_ITEM_WAIT);

  // Closes the stop signal: pending requests fail with ConnectionClosed, subscriptions end, both
  // workers end. Idempotent.
  void close() const { stop_.stop(); }
  // Completes once the connection has ended.
  rt::awaitable<void> wait_closed() const { return stop_.wait_stopped(); }
  bool is_closed() const { return stop_.is_stopped(); }

  const util::Stopper& stopper() const { return stop_; }
  // Tells this connection from any other, also from a later one of the same device: every copy
  // of the handle gives a token of the same owner, which no other connection ever shares.
  std::weak_ptr<const void> connection_token() const { return ctx_; }
  velloc_schema::key::Key error_key() const { return error_key_; }
  header::SeqNumKind seq_kind() const { return seq_kind_; }
  header::VarKeyKind key_width() const { return ctx_->key_width.load(std::memory_order_acquire); }

 private:
  HostClient(std::shared_ptr<HostContext> ctx, rt::mpsc::Sender<OutgoingFrame> out,
             std::shared_ptr<util::Subscriptions> subs, util::Stopper stop,
             velloc_schema::key::Key error_key, header::SeqNumKind seq_kind);

  template <class T>
  static std::vector<std::uint8_t> encode_body(const T& v) {
    auto bytes = velloc::ser::serialize_with_flavor(v);
    if (!bytes) throw std::logic_error("Allocations should not ever fail");
    return std::move(*bytes);
  }

  std::shared_ptr<HostContext> ctx_;
  rt::mpsc::Sender<OutgoingFrame> out_;
  std::shared_ptr<util::Subscriptions> subs_;
  util::Stopper stop_;
  velloc_schema::key::Key error_key_;
  header::SeqNumKind seq_kind_;
};

}  // namespace velloc_rpc::host_client

namespace velloc_rpc::host_client::util {

// Starts the send worker, then the receive worker, as detached tasks on the runtime.
template <SendingHalf Tx, ReceivingHalf Rx>
void spawn_workers(ClientWireSide side, std::unique_ptr<Tx> tx, std::unique_ptr<Rx> rx) {
  rt::spawn(out_worker(std::move(tx), std::move(side.outgoing), side.stopper));
  rt::spawn(in_worker(std::move(rx), std::move(side.context), std::move(side.subscriptions),
                      side.stopper));
}

}  // namespace velloc_rpc::host_client::util
