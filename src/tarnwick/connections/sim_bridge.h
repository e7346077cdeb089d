#pragma once
// A bridge device for tests: the device side of the bridge interface on the in-memory link, which
// relays to devices running in-process. Not for production code.
//
//   SimBridge bridge(0x1234);
//   bridge.attach(1, sim::impls::spawn_device(1));      // a device behind the bridge
//   co_await bridge.publish_table(1);
//   HostClient hub_side = bridge.client();
//
// - A relayed frame for an attached device is queued on its link at once and answered Ok; one for
//   a device not attached, or whose link is full or gone, is answered Err(Refused).
// - Each attached device's frames are published on the to-host topic as they come, wrapped in a
//   ProxyMessage with its serial.
// - Tables are published only when the test says so.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "icd/bridging.h"
#include "icd/fw.h"
#include "tarnwick/connections/channel_device.h"
#include "tarnwick/stopper.h"
#include "velloc_rpc/server/dispatch.h"
#include "velloc_rpc/standard_icd.h"

namespace tarnwick::connections::testing {

namespace sim_bridge {

namespace fw = tarnwick_fw_icd::bridging;
namespace standard_icd = velloc_rpc::standard_icd;

using Types = velloc_rpc::server::TypeList<standard_icd::SchemaTotals, std::array<std::uint8_t, 8>,
                                           velloc_schema::key::Key, standard_icd::TopicDirection,
                                           standard_icd::OwnedSchemaData, fw::BridgeTable,
                                           fw::ProxyMessage, fw::RelayResult>;
using Endpoints = velloc_rpc::server::EndpointList<
    standard_icd::PingEndpoint, standard_icd::GetAllSchemasEndpoint,
    tarnwick_fw_icd::GetUniqueIdEndpoint, fw::HostToBridgeEndpoint>;
using TopicsOut =
    velloc_rpc::server::TopicList<standard_icd::GetAllSchemaDataTopic, standard_icd::LoggingTopic,
                                  fw::BridgeTableTopic, fw::BridgeToHostTopic>;
inline constexpr velloc_rpc::server::DeviceSchemaTable TABLE =
    velloc_rpc::server::make_table<Types, Endpoints, velloc_rpc::server::TopicList<>, TopicsOut>(
        velloc_rpc::header::VarKeyKind::Key8);

// What the server and the test share.
struct State {
  std::mutex mutex;
  std::map<std::uint64_t, rt::mpsc::Sender<Frame>> devices;  // to each attached device
  std::atomic<std::uint32_t> seq{0};                         // of published messages
};

struct App {
  std::shared_ptr<State> state;
  std::uint64_t serial = 0;

  template <velloc_rpc::server::WireTx Tx>
  rt::awaitable<std::expected<void, typename Tx::Error>> handle(
      velloc_rpc::server::Sender<Tx>& sender, const velloc_rpc::header::VarHeader& h,
      std::span<const std::uint8_t> body) {
    return velloc_rpc::server::dispatch(Endpoints{}, *this, sender, TABLE, h, body);
  }

  std::uint32_t answer(standard_icd::PingEndpoint, std::uint32_t v) const { return v; }
  std::uint64_t answer(tarnwick_fw_icd::GetUniqueIdEndpoint, velloc::Unit) const { return serial; }
  fw::RelayResult answer(fw::HostToBridgeEndpoint, fw::ProxyMessage message) {
    std::lock_guard lock(state->mutex);
    auto device = state->devices.find(fw::serial_of(message.serial));
    if (device == state->devices.end() || !device->second.try_send(std::move(message.frame))) {
      return fw::RelayResult{fw::RelayError::Refused};
    }
    return fw::RelayResult{velloc::Unit{}};
  }
};

// Publishes each frame of one attached device on the to-host topic, until its link or the
// bridge's ends.
inline rt::awaitable<void> pump(DeviceSender sender, std::shared_ptr<State> state,
                                std::uint64_t serial, rt::mpsc::Receiver<Frame> from_device) {
  for (;;) {
    std::optional<Frame> frame = co_await from_device.recv();
    if (!frame) co_return;
    const fw::ProxyMessage message{fw::serial_bytes(serial), std::move(*frame)};
    const auto seq = velloc_rpc::header::SeqNum::seq4(state->seq++);
    const auto sent = co_await sender.publish<fw::BridgeToHostTopic>(seq, message);
    if (!sent) co_return;
  }
}

}  // namespace sim_bridge

class SimBridge {
 public:
  explicit SimBridge(std::uint64_t serial) {
    auto [host, device] = make_link();
    sender_.emplace(device.tx, sim_bridge::TABLE.min_key_width);
    spawn_server(*sender_, std::move(device.rx), sim_bridge::App{state_, serial});
    client_ = connect(std::move(host));
  }

  // The hub's connection to the bridge.
  velloc_rpc::host_client::HostClient& client() { return *client_; }

  void attach(std::uint64_t serial, HostEnds device) {
    {
      std::lock_guard lock(state_->mutex);
      state_->devices.insert_or_assign(serial, std::move(device.to_device));
    }
    stopper::spawn(sim_bridge::pump(*sender_, state_, serial, std::move(device.to_host)));
  }
  // Forgets the device: its link ends and it stops.
  void detach(std::uint64_t serial) {
    std::lock_guard lock(state_->mutex);
    state_->devices.erase(serial);
  }

  // A table listing the serials given (no braced list: g++ 12 refuses initializer lists inside
  // coroutines).
  template <class... Serials>
  rt::awaitable<bool> publish_table(Serials... serials) {
    sim_bridge::fw::BridgeTable table;
    (table.serials.push_back(sim_bridge::fw::serial_bytes(serials)), ...);
    const auto seq = velloc_rpc::header::SeqNum::seq4(state_->seq++);
    const auto sent = co_await sender_->publish<sim_bridge::fw::BridgeTableTopic>(seq, table);
    co_return sent.has_value();
  }
  rt::awaitable<bool> publish_to_host(sim_bridge::fw::ProxyMessage message) {
    const auto seq = velloc_rpc::header::SeqNum::seq4(state_->seq++);
    const auto sent = co_await sender_->publish<sim_bridge::fw::BridgeToHostTopic>(seq, message);
    co_return sent.has_value();
  }

 private:
  std::shared_ptr<sim_bridge::State> state_ = std::make_shared<sim_bridge::State>();
  std::optional<DeviceSender> sender_;
  std::optional<velloc_rpc::host_client::HostClient> client_;
};

}  // namespace tarnwick::connections::testing
