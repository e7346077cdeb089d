#pragma once
// The in-memory channel transport: a client over two bounded frame queues, for devices that run
// inside the service (the simulated devices). One byte vector is one whole frame, header and
// body, with no framing of its own.
//
//   auto [to_dev_tx, to_dev_rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(64);
//   auto [to_host_tx, to_host_rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(64);
//   HostClient client = new_from_channels(std::move(to_dev_tx), std::move(to_host_rx));
//   // the device side serves to_dev_rx and answers on to_host_tx
//
// When the device side drops its sending end, the client's receive fails once the queue is
// drained; when it drops its receiving end, the client's next send fails. Either ends the client.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "rt/mpsc.h"
#include "velloc_rpc/host_client/host_client.h"
#include "velloc_rpc/host_client/wire.h"

namespace velloc_rpc::host_client::test_channels {

using Frame = std::vector<std::uint8_t>;

enum class ChannelError {
  RxClosed,  // the device-to-host queue is closed and drained
  TxClosed,  // the device side no longer receives
};

// "RxClosed" or "TxClosed".
std::string debug_string(ChannelError e);

class ChannelTx final : public WireTx<ChannelError> {
 public:
  explicit ChannelTx(rt::mpsc::Sender<Frame> tx) : tx_(std::move(tx)) {}
  // Waits for room, then queues the bytes unchanged.
  rt::awaitable<std::expected<void, ChannelError>> send(Frame frame) override;

 private:
  rt::mpsc::Sender<Frame> tx_;
};

class ChannelRx final : public WireRx<ChannelError> {
 public:
  explicit ChannelRx(rt::mpsc::Receiver<Frame> rx) : rx_(std::move(rx)) {}
  rt::awaitable<std::expected<Frame, ChannelError>> receive() override;

 private:
  rt::mpsc::Receiver<Frame> rx_;
};

// A client over the host ends of the two queues, with its workers started (send worker first).
// Options: subscriber time-out zero, error path "error", outgoing depth 64, one-byte sequence
// numbers. Never waits, never fails.
HostClient new_from_channels(rt::mpsc::Sender<Frame> to_device, rt::mpsc::Receiver<Frame> to_host);

}  // namespace velloc_rpc::host_client::test_channels
