#include "velloc_rpc/host_client/util.h"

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
  std::vector<rt::broadcast::Sender<RpcFrame>> removed;  // dropped after the unlock
  std::lock_guard lock(mutex_);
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
  std::lock_guard lock(mutex_);
  stopped_ = true;
  removed.swap(list_);
  held.swap(held_);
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
  switch (subs.deliver(frame)) {
    case Subscriptions::Delivery::Delivered:
      TRACE_TRACE("Handled message via subscription");
      return true;
    case Subscriptions::Delivery::Dropped:
      TRACE_DEBUG("Dropping multi subscription");
      return true;
    case Subscriptions::Delivery::Unclaimed:
      break;
  }
  switch (ctx.process_did_wake(std::move(frame))) {
    case WakeOutcome::Woken:
      TRACE_DEBUG("Handled message via map");
      return true;
    case WakeOutcome::NotWoken:
      TRACE_DEBUG("Message not handled");
      return true;
    case WakeOutcome::Closed:
      break;
  }
  TRACE_WARN("Got process error, quitting");
  return false;
}

}  // namespace detail
}  // namespace velloc_rpc::host_client::util
