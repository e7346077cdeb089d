/*
 * Adapts two in-memory queues to the client's transport halves: the send worker pushes into one,
 * the receive worker pops from the other, and a closed queue becomes the error that ends that
 * worker's loop.
 */
#include "velloc_rpc/host_client/test_channels.h"

namespace velloc_rpc::host_client::test_channels {

std::string debug_string(ChannelError e) {
  return e == ChannelError::RxClosed ? "RxClosed" : "TxClosed";
}

rt::awaitable<std::expected<void, ChannelError>> ChannelTx::send(Frame frame) {
  const std::expected<void, rt::Closed> sent = co_await tx_.send(std::move(frame));
  if (!sent) co_return std::unexpected(ChannelError::TxClosed);
  co_return std::expected<void, ChannelError>();
}

rt::awaitable<std::expected<Frame, ChannelError>> ChannelRx::receive() {
  std::optional<Frame> frame = co_await rx_.recv();
  // Only a missing value means closed; a zero-length frame still counts as received.
  if (!frame) co_return std::unexpected(ChannelError::RxClosed);
  co_return std::move(*frame);
}

HostClient new_from_channels(rt::mpsc::Sender<Frame> to_device, rt::mpsc::Receiver<Frame> to_host) {
  HostClientOptions options;
  options.outgoing_depth = 64;
  options.seq_kind = header::SeqNumKind::Seq1;
  auto [client, side] = HostClient::new_manual_priv(options);
  util::spawn_workers(std::move(side), std::make_unique<ChannelTx>(std::move(to_device)),
                      std::make_unique<ChannelRx>(std::move(to_host)));
  // A structured binding is not moved implicitly on return, so without std::move this would ask
  // for a copy.
  return std::move(client);
}

}  // namespace velloc_rpc::host_client::test_channels
