/*
 * Carries one device's frames over its bridge's connection by supplying the generic client workers
 * with a send half and a receive half. new_bridge_client subscribes on the bridge first, then
 * makes the bridged client and starts an out worker over BridgeTx and an in worker over BridgeRx.
 * The halves share no lock or state of their own: each keeps the serial and its own handle to the
 * bridge's client.
 */
#include "tarnwick/bridging.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "rt/race.h"
#include "tarnwick/stopper.h"
#include "trace/trace.h"
#include "velloc_rpc/host_client/util.h"

namespace tarnwick::bridging {

namespace {

constexpr std::string_view TRACE_TARGET = "tarnwick::bridging";

namespace fw = tarnwick_fw_icd::bridging;
using velloc_rpc::host_client::SubscriptionRecvError;

// Serials are compared in their wire form, as bytes. An empty table lists no device, so it ends
// the receiver.
bool lists(const fw::BridgeTable& table, std::uint64_t serial) {
  const fw::SerialBytes bytes = fw::serial_bytes(serial);
  return std::find(table.serials.begin(), table.serials.end(), bytes) != table.serials.end();
}

}  // namespace

std::string serial_hex(std::uint64_t serial) { return fmt::format("{:016X}", serial); }

DeviceInfo bridged_device_info(std::uint64_t serial) {
  return DeviceInfo{serial_hex(serial), std::string(BRIDGED_DEVICE_STRING),
                    std::string(BRIDGED_DEVICE_STRING)};
}

std::string debug_string(const BridgeTxError&) { return "BridgeError"; }
std::string debug_string(const BridgeRxError&) { return "BridgeRxError"; }

rt::awaitable<std::expected<void, BridgeTxError>> BridgeTx::send(std::vector<std::uint8_t> frame) {
  fw::ProxyMessage message{fw::serial_bytes(serial_), std::move(frame)};
  const auto reply = co_await bridge_.send_resp<fw::HostToBridgeEndpoint>(std::move(message));
  // The first test catches a request that got no reply, the second a reply that is not a success;
  // both end as the same error.
  if (!reply || !reply->ok()) co_return std::unexpected(BridgeTxError{});
  co_return std::expected<void, BridgeTxError>();
}

rt::awaitable<std::expected<std::vector<std::uint8_t>, BridgeRxError>> BridgeRx::receive() {
  for (;;) {
    // One race of the two receives: a receive that loses takes nothing, so no message is lost.
    auto next = co_await rt::race(table_.recv(), to_host_.recv());
    // The index follows the order of the race's arguments: 0 is the table, 1 the to-host messages.
    if (next.index() == 0) {
      const std::expected<fw::BridgeTable, SubscriptionRecvError>& table = std::get<0>(next);
      // The error may report a lag as well as a close: after a lag, the table that dropped this
      // device may be among those missed.
      if (!table) {
        TRACE_WARN("Table sub closed, stopping bridge receiver");
        co_return std::unexpected(BridgeRxError{});
      }
      if (!lists(*table, serial_)) {
        TRACE_INFO("Device removed from bridge table, stopping bridge receiver");
        co_return std::unexpected(BridgeRxError{});
      }
      continue;
    }
    std::expected<fw::ProxyMessage, SubscriptionRecvError>& message = std::get<1>(next);
    if (!message) {
      TRACE_WARN("Data sub closed, stopping bridge receiver");
      co_return std::unexpected(BridgeRxError{});
    }
    // The topic carries the frames of every device behind the bridge, so other devices' traffic
    // also fills this subscription's BRIDGE_DEPTH places.
    if (fw::serial_of(message->serial) != serial_) continue;
    TRACE_INFO(("Got message via bridge: {}", message->frame.size()));
    co_return std::move(message->frame);
  }
}

rt::awaitable<std::expected<HostClient, rt::Closed>> new_bridge_client(std::uint64_t serial,
                                                                       HostClient bridge) {
  namespace util = velloc_rpc::host_client::util;
  // Both subscriptions exist before a worker can send, so an answer to the first frame finds its
  // subscriber. A failure up to here leaves no worker running.
  auto to_host = co_await bridge.subscribe_multi<fw::BridgeToHostTopic>(BRIDGE_DEPTH);
  if (!to_host) co_return std::unexpected(rt::Closed{});
  auto table = co_await bridge.subscribe_multi<fw::BridgeTableTopic>(BRIDGE_DEPTH);
  if (!table) co_return std::unexpected(rt::Closed{});

  velloc_rpc::host_client::HostClientOptions options;
  options.subscriber_timeout = std::chrono::nanoseconds(0);
  options.error_path = std::string(velloc_rpc::standard_icd::ERROR_PATH);
  options.outgoing_depth = BRIDGE_DEPTH;
  options.seq_kind = velloc_rpc::header::SeqNumKind::Seq2;
  auto [client, side] = HostClient::new_manual_priv(options);
  // The bridge handle is copied into each half, which keeps the bridge's connection open while
  // either lives.
  auto tx = std::make_unique<BridgeTx>(serial, bridge);
  auto rx = std::make_unique<BridgeRx>(serial, std::move(*to_host), std::move(*table), bridge);
  stopper::spawn(util::out_worker(std::move(tx), std::move(side.outgoing), side.stopper));
  stopper::spawn(util::in_worker(std::move(rx), std::move(side.context),
                                 std::move(side.subscriptions), side.stopper));
  // A structured binding is not moved implicitly on return, hence the explicit move.
  co_return std::move(client);
}

}  // namespace tarnwick::bridging
