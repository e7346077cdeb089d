#pragma once
// The device ends of the in-memory link that connects a device running inside the service to a
// host client (host_client::test_channels::new_from_channels holds the other ends). One byte
// vector is one whole frame: the encoded header, then the velloc body.
//
//   auto [to_dev_tx, to_dev_rx] = rt::mpsc::channel<Frame>(64);
//   auto [to_host_tx, to_host_rx] = rt::mpsc::channel<Frame>(64);
//   util::Stopper stop;
//   ChannelWireTx tx(std::move(to_host_tx), stop);
//   ChannelWireRx rx(std::move(to_dev_rx), stop);
//
// - A full queue makes a sender wait, without a time limit: back-pressure, never loss.
// - The optional stop signal is raced against every send and receive, neither first: when the
//   signal is closed and a queue slot or a frame is ready too, either may win. A send that loses
//   drops its frame unqueued; frames already queued stay queued. A send or receive that finds room
//   or a frame while the signal is open completes at once, as the race would, without racing.
// - Copies of a ChannelWireTx share the queue, the log-line counter and the signal; the host sees
//   the device-to-host queue closed once the last copy is gone and the queue is drained.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/awaitable.h"
#include "rt/mpsc.h"
#include "velloc/ser.h"
#include "velloc_rpc/header.h"
#include "velloc_rpc/host_client/util.h"

namespace velloc_rpc::server::impls::test_channels {

using Frame = std::vector<std::uint8_t>;

enum class ChannelSendError {
  Closed,  // the host no longer receives, or the device's stop signal closed
};

enum class ChannelReceiveError {
  Closed,         // the link is finished
  FrameTooLarge,  // one frame did not fit the receive buffer and was dropped
};

// "Closed", "FrameTooLarge".
std::string debug_string(ChannelSendError e);
std::string debug_string(ChannelReceiveError e);

class ChannelWireTx {
 public:
  using Error = ChannelSendError;
  using Result = std::expected<void, ChannelSendError>;

  // The log-line counter starts at 0.
  explicit ChannelWireTx(rt::mpsc::Sender<Frame> tx,
                         std::optional<host_client::util::Stopper> stopper = std::nullopt);

  // One frame: the header, then `message` encoded behind it.
  template <velloc::Described T>
  rt::awaitable<Result> send(const header::VarHeader& h, const T& message) {
    Frame frame;
    frame.reserve(h.encoded_len() + velloc::Describe<T>::min_size);
    h.write_to_vec(frame);
    velloc::ser::serialize_into(frame, message);
    return inner_send(std::move(frame));
  }

  // One log line on the logging topic, its key folded to `width`, numbered by the shared counter
  // as a 4-byte sequence number. The number is used up even when the send fails.
  rt::awaitable<Result> send_log_str(header::VarKeyKind width, std::string_view text);

  // Queues one complete frame.
  rt::awaitable<Result> inner_send(Frame frame) { return send_frame(shared_, std::move(frame)); }

 private:
  struct Shared {
    Shared(rt::mpsc::Sender<Frame> t, std::optional<host_client::util::Stopper> s)
        : tx(std::move(t)), stopper(std::move(s)) {}
    rt::mpsc::Sender<Frame> tx;
    std::atomic<std::uint32_t> log_counter{0};
    std::optional<host_client::util::Stopper> stopper;
  };

  static rt::awaitable<Result> send_frame(std::shared_ptr<Shared> shared, Frame frame);

  std::shared_ptr<Shared> shared_;
};

class ChannelWireRx {
 public:
  using Error = ChannelReceiveError;

  explicit ChannelWireRx(rt::mpsc::Receiver<Frame> rx,
                         std::optional<host_client::util::Stopper> stopper = std::nullopt)
      : rx_(std::move(rx)), stopper_(std::move(stopper)) {}

  // Copies the next frame to the front of `buf` and yields its length. Closed once the stop
  // signal has closed, or every host-side sender is gone and the queue is drained.
  rt::awaitable<std::expected<std::size_t, ChannelReceiveError>> receive(
      std::span<std::uint8_t> buf);

  static bool link_ended(ChannelReceiveError e) { return e == ChannelReceiveError::Closed; }

 private:
  rt::mpsc::Receiver<Frame> rx_;
  std::optional<host_client::util::Stopper> stopper_;
};

}  // namespace velloc_rpc::server::impls::test_channels
