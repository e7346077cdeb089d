#pragma once
// The transport of a device reached through a bridge device: its frames travel over the bridge's
// own connection, each wrapped in a ProxyMessage that names the device by its serial.
//
//   auto client = co_await new_bridge_client(serial, bridge_client);  // workers already running
//
// - Sending: each frame is one request of the bridge's to-bridge endpoint; the next frame goes
//   only once the bridge has answered, so one device's frames reach the bridge in order.
// - Receiving: the to-host messages that carry the device's serial, with the bridge's table
//   watched alongside; the transport ends when a table no longer lists the device or when either
//   subscription ends or falls behind. Its end closes the bridged client.
// - A bridged client holds the bridge's connection open while it runs; the bridge's own end
//   (its client closed) ends every bridged client of it.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "icd/bridging.h"
#include "rt/awaitable.h"
#include "rt/closed.h"
#include "tarnwick/device_info.h"
#include "velloc_rpc/host_client/host_client.h"
#include "velloc_rpc/host_client/wire.h"

namespace tarnwick::bridging {

using velloc_rpc::host_client::HostClient;
using velloc_rpc::host_client::MultiSubscription;

// Depth of every subscription made on a bridge's client, and the bridged client's outgoing queue.
inline constexpr std::size_t BRIDGE_DEPTH = 64;
// Manufacturer and product strings of every bridged device.
inline constexpr std::string_view BRIDGED_DEVICE_STRING = "VAV-Avevu";

// A serial as 16 upper-case hexadecimal digits: "00000000000000FF".
std::string serial_hex(std::uint64_t serial);
// The USB strings under which a bridged device is registered: its serial in hexadecimal, and
// BRIDGED_DEVICE_STRING as manufacturer and product.
DeviceInfo bridged_device_info(std::uint64_t serial);

// The bridge did not take a frame: it refused it, answered with something else, or its
// connection ended. Debug form: BridgeError.
struct BridgeTxError {};
std::string debug_string(const BridgeTxError&);

// The bridged device is gone from its bridge (the reason has been logged). Debug form:
// BridgeRxError.
struct BridgeRxError {};
std::string debug_string(const BridgeRxError&);

class BridgeTx final : public velloc_rpc::host_client::WireTx<BridgeTxError> {
 public:
  BridgeTx(std::uint64_t serial, HostClient bridge) : serial_(serial), bridge_(std::move(bridge)) {}
  // Relays one frame and waits for the bridge's answer: done only when it is the relay's success.
  rt::awaitable<std::expected<void, BridgeTxError>> send(std::vector<std::uint8_t> frame) override;

 private:
  std::uint64_t serial_;
  HostClient bridge_;
};

class BridgeRx final : public velloc_rpc::host_client::WireRx<BridgeRxError> {
 public:
  BridgeRx(std::uint64_t serial, MultiSubscription<tarnwick_fw_icd::bridging::ProxyMessage> to_host,
           MultiSubscription<tarnwick_fw_icd::bridging::BridgeTable> table, HostClient bridge)
      : serial_(serial),
        to_host_(std::move(to_host)),
        table_(std::move(table)),
        bridge_(std::move(bridge)) {}
  // The next frame of this device: the frame of the next to-host message with its serial.
  // Messages of other devices and messages that do not decode are passed over; a table that still
  // lists the device changes nothing.
  rt::awaitable<std::expected<std::vector<std::uint8_t>, BridgeRxError>> receive() override;

 private:
  std::uint64_t serial_;
  MultiSubscription<tarnwick_fw_icd::bridging::ProxyMessage> to_host_;
  MultiSubscription<tarnwick_fw_icd::bridging::BridgeTable> table_;
  HostClient bridge_;
};

// A client for the device `serial` behind `bridge`, with its send and receive workers started
// (through the stop-signal starter). Fails only when the bridge's connection has ended.
rt::awaitable<std::expected<HostClient, rt::Closed>> new_bridge_client(std::uint64_t serial,
                                                                       HostClient bridge);

}  // namespace tarnwick::bridging
