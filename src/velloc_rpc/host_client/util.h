#pragma once
// The pieces a client shares with its two workers, and the workers themselves.
//
// Every connection is driven by exactly two tasks: the receive worker (in_worker), the transport's
// only reader, which routes each frame to the topic subscriptions of its key or to the request
// waiting for its header; and the send worker (out_worker), the transport's only writer, which
// sends the frames that the handles queue. Whichever ends first closes the client's stop signal,
// and the other ends at its next wait.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rt/broadcast.h"
#include "rt/mpsc.h"
#include "rt/race.h"
#include "rt/task.h"
#include "rt/wait_queue.h"
#include "velloc_rpc/host_client/context.h"
#include "velloc_rpc/host_client/rpc_frame.h"
#include "velloc_rpc/host_client/wire.h"
#include "velloc_schema/key.h"

namespace velloc_rpc::host_client::util {

// A closable stop signal shared by reference counting: open when made, closed at most once, never
// reopened. Copies share the signal.
class Stopper {
 public:
  Stopper() : queue_(std::make_shared<rt::WaitQueue>()) {}

  // Completes once the signal is closed; at once if it already is. Cancellable.
  rt::awaitable<void> wait_stopped() const {
    std::shared_ptr<rt::WaitQueue> q = queue_;
    co_await q->wait();
  }
  // Closes the signal and wakes every waiter; a second call does nothing.
  void stop() const { queue_->close(); }
  bool is_stopped() const { return queue_->is_closed(); }

 private:
  std::shared_ptr<rt::WaitQueue> queue_;
};

// The client's topic subscriptions: an ordered list of (8-byte topic key, broadcast sender), a
// stopped flag, at most one held receiver, and the frames kept for the first take_kept. Shared by
// the handles (subscribe) and the receive worker (deliver, stop). Its plain mutex is held only for
// the list walk and never across a wait: broadcast sends never wait.
class Subscriptions {
 public:
  // A new receiver of the topic's channel (made with `depth` if the key has none yet; an existing
  // channel keeps its depth); nothing once stopped.
  std::optional<rt::broadcast::Receiver<RpcFrame>> subscribe(velloc_schema::key::Key key,
                                                             std::size_t depth);

  // Subscribes to `key` now and keeps the receiver until subscribe_held hands it out, so that the
  // frames that come before anyone asks for them wait in its channel (the newest `depth` of them;
  // the ring reports older ones as lag). Called once, before the receive worker starts: a frame
  // routed earlier would find no subscriber. A second call is a programming error
  // (std::logic_error).
  void hold(velloc_schema::key::Key key, std::size_t depth);
  // The held receiver of `key`, with everything it kept, the first time; after that (or for a key
  // not held) what subscribe gives. Nothing once stopped.
  std::optional<rt::broadcast::Receiver<RpcFrame>> subscribe_held(velloc_schema::key::Key key,
                                                                  std::size_t depth);

  // From now on until the first take_kept, keeps every frame that neither a subscription nor a
  // request takes, whatever its key but the held one: the newest `depth` of them, older ones
  // counted by key as lost. So the subscriptions that take_kept makes start with what the device
  // sent under their keys before they existed. Called once, before the receive worker starts.
  void keep_frames(std::size_t depth);

  // A subscription that take_kept made: its receiver, the kept frames of its key (oldest first)
  // and how many of them were overwritten before it was made.
  struct Kept {
    rt::broadcast::Receiver<RpcFrame> rx;
    std::vector<RpcFrame> first;
    std::uint64_t lost = 0;
  };
  // One subscription per key, as subscribe makes them; the first call hands each the frames kept
  // under its key (a frame goes to the first key it matches, and to that key's repeats) and ends
  // the keeping. Nothing once stopped.
  std::optional<std::vector<Kept>> take_kept(std::span<const velloc_schema::key::Key> keys,
                                             std::size_t depth);

  enum class Delivery {
    Unclaimed,  // no entry matches the frame's key
    Delivered,  // a copy went into the first matching channel
    Dropped,    // the matching channel had no receiver left; its entries were removed
  };
  // Offers the frame to the first entry whose key equals the frame's (folded) key; the frame is
  // taken (moved from) unless the result is Unclaimed.
  Delivery deliver(RpcFrame& frame);
  // For a frame that deliver left Unclaimed and no request took: offered again, since a
  // subscription (take_kept's) may have been made meanwhile, and kept, while frames are kept, when
  // none takes it.
  Delivery deliver_unclaimed(RpcFrame& frame);

  // Sets the stopped flag and drops every channel and the held receiver: receivers read what is
  // left, then closed.
  void stop_and_clear();

  bool is_stopped() const;
  std::size_t size() const;

 private:
  using Held = std::pair<velloc_schema::key::Key, rt::broadcast::Receiver<RpcFrame>>;
  using Removed = std::vector<rt::broadcast::Sender<RpcFrame>>;
  // subscribe and deliver with the lock held; deliver's dropped senders go to `removed`.
  std::optional<rt::broadcast::Receiver<RpcFrame>> subscribe_locked(velloc_schema::key::Key key,
                                                                    std::size_t depth);
  Delivery deliver_locked(RpcFrame& frame, Removed& removed);
  bool keeps(const header::VarKey& key) const;
  void keep(RpcFrame frame);

  mutable std::mutex mutex_;
  std::vector<std::pair<velloc_schema::key::Key, rt::broadcast::Sender<RpcFrame>>> list_;
  std::optional<Held> held_;
  std::optional<velloc_schema::key::Key> held_key_;  // the key hold was given, kept after it
  bool stopped_ = false;
  // keep_frames: while `keeping_`, the newest `keep_depth_` frames, and per key how many older ones
  // were overwritten (the counts of at most keep_depth_ keys).
  bool keeping_ = false;
  std::size_t keep_depth_ = 0;
  std::deque<RpcFrame> kept_;
  std::vector<std::pair<header::VarKey, std::uint64_t>> kept_lost_;
};

namespace detail {
void log_wire_receive_error();
void log_receiver_closed();
void log_output_error(const std::string& debug);
// Decodes and routes one received frame, with the receive worker's log lines; false when the
// wait map is closed and the receive loop must end.
bool route_frame(HostContext& ctx, Subscriptions& subs, std::vector<std::uint8_t> buffer);
}  // namespace detail

// A transport half: a WireRx or WireTx (or a class derived from one) for its error type.
template <class Rx>
concept ReceivingHalf = std::derived_from<Rx, WireRx<typename Rx::Error>>;
template <class Tx>
concept SendingHalf = std::derived_from<Tx, WireTx<typename Tx::Error>>;

// The receive loop alone: receive, route, repeat, until the transport fails.
template <ReceivingHalf Rx>
rt::awaitable<void> in_worker_inner(std::unique_ptr<Rx> rx, std::shared_ptr<HostContext> ctx,
                                    std::shared_ptr<Subscriptions> subs) {
  for (;;) {
    std::expected<std::vector<std::uint8_t>, typename Rx::Error> r = co_await rx->receive();
    if (!r) {
      detail::log_wire_receive_error();
      break;
    }
    if (!detail::route_frame(*ctx, *subs, std::move(*r))) break;
  }
  rx.reset();
  ctx.reset();
  subs.reset();
}

// The send loop alone: take a frame, write header and body as one buffer, repeat, until the queue
// is closed and drained (every handle gone) or the transport fails. A request given up while its
// frame waited in the queue is skipped.
template <SendingHalf Tx>
rt::awaitable<void> out_worker_inner(std::unique_ptr<Tx> tx,
                                     rt::mpsc::Receiver<OutgoingFrame> outgoing) {
  for (;;) {
    std::optional<OutgoingFrame> frame = co_await outgoing.recv();
    if (!frame) {
      detail::log_receiver_closed();
      break;
    }
    if (!frame->take()) continue;
    std::expected<void, typename Tx::Error> sent = co_await tx->send(frame->frame.to_bytes());
    if (!sent) {
      detail::log_output_error(debug_string(sent.error()));
      break;
    }
  }
  // The queue goes first, so the handles' sends fail at once from here on.
  { auto dropped = std::move(outgoing); }
  tx.reset();
}

// The receive worker: the receive loop raced against the stop signal (checked first). Whichever
// way it ends, the subscriptions end stopped and empty and the wait map closed; if the loop ended,
// it closes the signal.
template <ReceivingHalf Rx>
rt::awaitable<void> in_worker(std::unique_ptr<Rx> rx, std::shared_ptr<HostContext> ctx,
                              std::shared_ptr<Subscriptions> subs, Stopper stop) {
  std::shared_ptr<HostContext> keep = ctx;
  if (!stop.is_stopped()) {
    auto r = co_await rt::race(stop.wait_stopped(),
                               in_worker_inner(std::move(rx), std::move(ctx), subs));
    if (r.index() == 1) stop.stop();
  }
  subs->stop_and_clear();
  // Requests still waiting for replies fail with ConnectionClosed; new ones are refused. Closed
  // only here, after the loop, so the loop never sees its own end as a closed map.
  keep->wait_map.close();
}

// The send worker: the send loop raced against the stop signal (checked first); if the loop ended,
// it closes the signal.
template <SendingHalf Tx>
rt::awaitable<void> out_worker(std::unique_ptr<Tx> tx, rt::mpsc::Receiver<OutgoingFrame> outgoing,
                               Stopper stop) {
  if (stop.is_stopped()) co_return;
  auto r =
      co_await rt::race(stop.wait_stopped(), out_worker_inner(std::move(tx), std::move(outgoing)));
  if (r.index() == 1) stop.stop();
}

}  // namespace velloc_rpc::host_client::util
