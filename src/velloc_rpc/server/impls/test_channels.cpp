#include "velloc_rpc/server/impls/test_channels.h"

#include <algorithm>
#include <random>

#include "rt/race.h"
#include "velloc_rpc/standard_icd.h"

namespace velloc_rpc::server::impls::test_channels {

namespace {

using host_client::util::Stopper;

bool coin_flip() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return (rng() & 1U) != 0;
}

// The result of `op`, or nothing when the stop signal wins. Neither side is preferred: the side
// started first wins when both are ready, so the order is drawn anew each time.
template <class T>
rt::awaitable<std::optional<T>> unless_stopped(const Stopper& stop, rt::awaitable<T> op) {
  if (coin_flip()) {
    auto r = co_await rt::race(stop.wait_stopped(), std::move(op));
    if (r.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(r));
  }
  auto r = co_await rt::race(std::move(op), stop.wait_stopped());
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

}  // namespace

std::string debug_string(ChannelSendError) { return "Closed"; }

std::string debug_string(ChannelReceiveError e) {
  return e == ChannelReceiveError::Closed ? "Closed" : "FrameTooLarge";
}

ChannelWireTx::ChannelWireTx(rt::mpsc::Sender<Frame> tx, std::optional<Stopper> stopper)
    : shared_(std::make_shared<Shared>(std::move(tx), std::move(stopper))) {}

rt::awaitable<ChannelWireTx::Result> ChannelWireTx::send_log_str(header::VarKeyKind width,
                                                                 std::string_view text) {
  const std::uint32_t number = shared_->log_counter.fetch_add(1, std::memory_order_relaxed);
  const header::VarHeader h{header::VarKey(standard_icd::LoggingTopic::TOPIC_KEY).shrunk_to(width),
                            header::SeqNum::seq4(number)};
  return send(h, std::string(text));
}

rt::awaitable<ChannelWireTx::Result> ChannelWireTx::send_frame(std::shared_ptr<Shared> shared,
                                                               Frame frame) {
  std::expected<void, rt::Closed> sent;
  if (shared->stopper && !shared->stopper->is_stopped()) {
    // Room now and the signal open: the outcome a race would have, without its cost.
    auto now = shared->tx.try_send(std::move(frame));
    if (now) co_return Result();
    if (now.error() == rt::mpsc::TrySendError::Closed) {
      co_return std::unexpected(ChannelSendError::Closed);
    }
  }
  if (shared->stopper) {
    std::optional<std::expected<void, rt::Closed>> raced =
        co_await unless_stopped(*shared->stopper, shared->tx.send(std::move(frame)));
    if (!raced) co_return std::unexpected(ChannelSendError::Closed);
    sent = *raced;
  } else {
    sent = co_await shared->tx.send(std::move(frame));
  }
  if (!sent) co_return std::unexpected(ChannelSendError::Closed);
  co_return Result();
}

rt::awaitable<std::expected<std::size_t, ChannelReceiveError>> ChannelWireRx::receive(
    std::span<std::uint8_t> buf) {
  std::optional<Frame> frame;
  // A frame there now and the signal open: the outcome a race would have, without its cost.
  if (stopper_ && !stopper_->is_stopped()) frame = rx_.try_recv();
  if (!frame && stopper_) {
    std::optional<std::optional<Frame>> raced = co_await unless_stopped(*stopper_, rx_.recv());
    if (!raced) co_return std::unexpected(ChannelReceiveError::Closed);
    frame = std::move(*raced);
  } else if (!frame) {
    frame = co_await rx_.recv();
  }
  if (!frame) co_return std::unexpected(ChannelReceiveError::Closed);
  if (frame->size() > buf.size()) co_return std::unexpected(ChannelReceiveError::FrameTooLarge);
  std::copy(frame->begin(), frame->end(), buf.begin());
  co_return frame->size();
}

}  // namespace velloc_rpc::server::impls::test_channels
