#pragma once
// Helpers for tests and benchmarks of the client: the device ends of an in-memory link, driven by
// the test itself. Not for production code.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rt/mpsc.h"
#include "velloc/ser.h"
#include "velloc_rpc/header.h"
#include "velloc_rpc/host_client/host_client.h"
#include "velloc_rpc/host_client/rpc_frame.h"
#include "velloc_rpc/host_client/test_channels.h"
#include "velloc_rpc/standard_icd.h"

namespace velloc_rpc::host_client::testing {

using Frame = std::vector<std::uint8_t>;

// The device's ends of a link: what the host sent, and a way to answer.
struct ScriptedDevice {
  rt::mpsc::Receiver<Frame> rx;               // host to device
  std::optional<rt::mpsc::Sender<Frame>> tx;  // device to host; reset() drops it

  // The next frame from the host, decoded; nothing once the host's queue is closed (a frame whose
  // header does not decode is a test failure, so it throws).
  rt::awaitable<std::optional<RpcFrame>> next() {
    std::optional<Frame> raw = co_await rx.recv();
    if (!raw) co_return std::nullopt;
    auto h = header::VarHeader::take_from_slice(*raw);
    if (!h) throw std::runtime_error("ScriptedDevice: undecodable header from the host");
    co_return RpcFrame{h->first, Frame(h->second.begin(), h->second.end())};
  }

  rt::awaitable<bool> send_raw(Frame bytes) {
    const std::expected<void, rt::Closed> sent = co_await tx->send(std::move(bytes));
    co_return sent.has_value();
  }
  rt::awaitable<bool> send(const RpcFrame& f) { return send_raw(f.to_bytes()); }

  // Sends `body` under `key` folded to `width`, with the sequence number `seq`.
  template <class T>
  rt::awaitable<bool> send_msg(velloc_schema::key::Key key, header::VarKeyKind width,
                               header::SeqNum seq, const T& message) {
    RpcFrame f{{header::VarKey(key).shrunk_to(width), seq},
               *velloc::ser::serialize_with_flavor(message)};
    return send(f);
  }

  // Answers `request` under its own sequence number.
  template <class T>
  rt::awaitable<bool> reply(const RpcFrame& request, velloc_schema::key::Key key,
                            header::VarKeyKind width, const T& message) {
    return send_msg(key, width, request.header.seq_no, message);
  }
  rt::awaitable<bool> error(const RpcFrame& request, header::VarKeyKind width,
                            standard_icd::WireError e) {
    return reply(request, standard_icd::ERROR_KEY, width, e);
  }
};

// A client over a fresh link whose device ends the test drives. With `manual`, the client is made
// by new_manual_priv and its context is handed out too; otherwise by new_from_channels.
struct Link {
  HostClient client;
  ScriptedDevice device;
  std::shared_ptr<HostContext> context;  // manual links only
};

inline Link make_link(bool manual = true, std::size_t queue_depth = 64,
                      std::size_t outgoing_depth = 64) {
  auto [to_dev_tx, to_dev_rx] = rt::mpsc::channel<Frame>(queue_depth);
  auto [to_host_tx, to_host_rx] = rt::mpsc::channel<Frame>(queue_depth);
  if (!manual) {
    HostClient c = test_channels::new_from_channels(std::move(to_dev_tx), std::move(to_host_rx));
    return Link{std::move(c), ScriptedDevice{std::move(to_dev_rx), std::move(to_host_tx)}, nullptr};
  }
  HostClientOptions options;
  options.outgoing_depth = outgoing_depth;
  auto [client, side] = HostClient::new_manual_priv(options);
  std::shared_ptr<HostContext> ctx = side.context;
  util::spawn_workers(std::move(side),
                      std::make_unique<test_channels::ChannelTx>(std::move(to_dev_tx)),
                      std::make_unique<test_channels::ChannelRx>(std::move(to_host_rx)));
  return Link{std::move(client), ScriptedDevice{std::move(to_dev_rx), std::move(to_host_tx)},
              std::move(ctx)};
}

}  // namespace velloc_rpc::host_client::testing
