#include "velloc_rpc/host_client/util.h"

#include <algorithm>
#include <stdexcept>

#include "trace/trace.h"

namespace velloc_rpc::host_client::util {

namespace {
constexpr std::string_view TRACE_TARGET = "velloc_rpc::host_client::util";
}  // namespace

std::optional<rt::broadcast::Receiver<RpcFrame>> Subscriptions::subscribe(
    velloc_schema::key::Key key, std::size_t depth) {
  std::lock_guard lock(mutex_);
  return subscribe_locked(key, depth);
}

void Subscriptions::hold(velloc_schema::key::Key key, std::size_t depth) {
  std::lock_guard lock(mutex_);
  if (held_) throw std::logic_error("Subscriptions: a receiver is held already");
  std::optional<rt::broadcast::Receiver<RpcFrame>> rx = subscribe_locked(key, depth);
  if (rx) held_.emplace(key, std::move(*rx));
  held_key_ = key;
}

void Subscriptions::keep_frames(std::size_t depth) {
  if (depth == 0) throw std::invalid_argument("Subscriptions: frames are kept at least one deep");
  std::lock_guard lock(mutex_);
  keeping_ = !stopped_;
  keep_depth_ = depth;
}

std::optional<std::vector<Subscriptions::Kept>> Subscriptions::take_kept(
    std::span<const velloc_schema::key::Key> keys, std::size_t depth) {
  // Released after the unlock: the frames no key takes, and the counts.
  std::deque<RpcFrame> kept;
  std::vector<std::pair<header::VarKey, std::uint64_t>> lost;
  std::lock_guard lock(mutex_);
  if (stopped_) return std::nullopt;
  std::vector<Kept> out;
  out.reserve(keys.size());
  for (const velloc_schema::key::Key& key : keys)
    out.push_back({*subscribe_locked(key, depth), {}, 0});
  if (!keeping_) return out;
  keeping_ = false;
  kept.swap(kept_);
  lost.swap(kept_lost_);
  // As deliver routes: to the first key that matches, whose repeats share its channel.
  auto for_each_taker = [&](const header::VarKey& key, auto&& give) {
    const auto first = std::ranges::find_if(
        keys, [&](const velloc_schema::key::Key& k) { return header::VarKey(k) == key; });
    if (first == keys.end()) return;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == *first) give(out[i]);
    }
  };
  for (const RpcFrame& frame : kept) {
    for_each_taker(frame.header.key, [&](Kept& k) { k.first.push_back(frame); });
  }
  for (const auto& [key, n] : lost) {
    for_each_taker(key, [&](Kept& k) { k.lost += n; });
  }
  return out;
}

std::optional<rt::broadcast::Receiver<RpcFrame>> Subscriptions::subscribe_held(
    velloc_schema::key::Key key, std::size_t depth) {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::nullopt;
  if (held_ && held_->first == key) {
    rt::broadcast::Receiver<RpcFrame> rx = std::move(held_->second);
    held_.reset();
    return rx;
  }
  return subscribe_locked(key, depth);
}

std::optional<rt::broadcast::Receiver<RpcFrame>> Subscriptions::subscribe_locked(
    velloc_schema::key::Key key, std::size_t depth) {
  if (stopped_) return std::nullopt;
  for (auto& [k, tx] : list_) {
    if (k == key) return tx.subscribe();
  }
  auto [tx, rx] = rt::broadcast::channel<RpcFrame>(depth);
  list_.emplace_back(key, std::move(tx));
  return std::move(rx);
}

Subscriptions::Delivery Subscriptions::deliver(RpcFrame& frame) {
  Removed removed;  // dropped after the unlock
  std::lock_guard lock(mutex_);
  return deliver_locked(frame, removed);
}

Subscriptions::Delivery Subscriptions::deliver_unclaimed(RpcFrame& frame) {
  Removed removed;  // dropped after the unlock
  std::lock_guard lock(mutex_);
  const Delivery delivered = deliver_locked(frame, removed);
  if (delivered == Delivery::Unclaimed && keeps(frame.header.key)) keep(std::move(frame));
  return delivered;
}

bool Subscriptions::keeps(const header::VarKey& key) const {
  return keeping_ && !(held_key_ && header::VarKey(*held_key_) == key);
}

void Subscriptions::keep(RpcFrame frame) {
  if (kept_.size() == keep_depth_) {
    const header::VarKey lost = kept_.front().header.key;
    kept_.pop_front();
    auto counted = std::ranges::find_if(kept_lost_, [&](const auto& e) { return e.first == lost; });
    if (counted != kept_lost_.end()) {
      ++counted->second;
    } else if (kept_lost_.size() < keep_depth_) {
      kept_lost_.emplace_back(lost, 1);
    }
  }
  kept_.push_back(std::move(frame));
}

Subscriptions::Delivery Subscriptions::deliver_locked(RpcFrame& frame, Removed& removed) {
  auto it = list_.begin();
  for (; it != list_.end(); ++it) {
    if (header::VarKey(it->first) == frame.header.key) break;
  }
  if (it == list_.end()) return Delivery::Unclaimed;
  const header::VarKey key = frame.header.key;
  if (it->second.send(std::move(frame))) return Delivery::Delivered;
  std::erase_if(list_, [&](auto& entry) {
    if (!(header::VarKey(entry.first) == key)) return false;
    removed.push_back(std::move(entry.second));
    return true;
  });
  return Delivery::Dropped;
}

void Subscriptions::stop_and_clear() {
  // Dropped after the unlock.
  std::vector<std::pair<velloc_schema::key::Key, rt::broadcast::Sender<RpcFrame>>> removed;
  std::optional<Held> held;
  std::deque<RpcFrame> kept;
  std::lock_guard lock(mutex_);
  stopped_ = true;
  keeping_ = false;
  removed.swap(list_);
  held.swap(held_);
  kept.swap(kept_);
}

bool Subscriptions::is_stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::size_t Subscriptions::size() const {
  std::lock_guard lock(mutex_);
  return list_.size();
}

namespace detail {

void log_wire_receive_error() { TRACE_WARN("in_worker: wire receive error, exiting"); }

void log_receiver_closed() { TRACE_WARN("Receiver Closed, this could be bad"); }

void log_output_error(const std::string& debug) {
  TRACE_ERROR(("Output Queue Error: {}, exiting", debug));
}

// Logs what became of a frame that a subscription entry matched; false when none did.
bool taken_by_subscription(Subscriptions::Delivery delivery) {
  switch (delivery) {
    case Subscriptions::Delivery::Delivered:
      TRACE_TRACE("Handled message via subscription");
      return true;
    case Subscriptions::Delivery::Dropped:
      TRACE_DEBUG("Dropping multi subscription");
      return true;
    case Subscriptions::Delivery::Unclaimed:
      break;
  }
  return false;
}

bool route_frame(HostContext& ctx, Subscriptions& subs, std::vector<std::uint8_t> buffer) {
  auto parsed = header::VarHeader::take_from_slice(buffer);
  if (!parsed) {
    TRACE_WARN("Header decode error!");
    return true;
  }
  const header::VarHeader h = parsed->first;
  // The header itself, not its text: it is formatted only where a layer writes the event.
  TRACE_TRACE(("in_worker received {}", h));
  // The body moves down over the header in place: no second buffer.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(h.encoded_len()));
  RpcFrame frame{h, std::move(buffer)};
  // A frame whose key has a subscription entry is never offered to waiting requests. Logged after
  // the table's lock is released: storing an event may take a while.
  if (taken_by_subscription(subs.deliver(frame))) return true;
  switch (ctx.process_did_wake(std::move(frame))) {
    case WakeOutcome::Woken:
      TRACE_DEBUG("Handled message via map");
      return true;
    case WakeOutcome::NotWoken:
      break;
    case WakeOutcome::Dropped:
      // The reply to a request whose caller has stopped waiting: nobody's, not even kept.
      TRACE_DEBUG("Message not handled");
      return true;
    case WakeOutcome::Closed:
      TRACE_WARN("Got process error, quitting");
      return false;
  }
  // The wake left the frame as it was. Kept while the client keeps frames for the topic
  // subscriptions to come, or taken by a subscription made meanwhile.
  if (taken_by_subscription(subs.deliver_unclaimed(frame))) return true;
  TRACE_DEBUG("Message not handled");
  return true;
}

}  // namespace detail
}  // namespace velloc_rpc::host_client::util
