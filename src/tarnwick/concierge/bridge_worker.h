#pragma once
// The bridge worker: follows one bridge device's table and hands every newly listed device to
// device management, as the USB watcher does for USB devices.
//
//   stopper::spawn(bridge_worker(bridge_client, registry, manage_tx, bridge_serial));
//
// - Each listed device is registered, gets a client over the bridge (bridging.h) and is handed
//   over by a task of its own, so a bridged device that is slow to answer or a full management
//   queue never holds up the bridge's table.
// - A bridged device is handed over only when the serial it reports is the one its bridge listed
//   and no other connection (another transport's device with that serial) is live: the bridge's
//   word alone decides nothing. Otherwise its client is closed and its observed record marked
//   disconnected.
// - The worker remembers the devices it handed over while their connections live. A device that
//   was refused, dropped or has ended is tried again by the next table that lists it.
// - The worker ends when the bridge's table subscription ends (the bridge disconnected, or the
//   worker fell more than BRIDGE_DEPTH tables behind); the bridged devices end by themselves.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "icd/bridging.h"
#include "icd/fw.h"
#include "rt/awaitable.h"
#include "tarnwick/bridging.h"
#include "tarnwick/concierge/finder_registry.h"
#include "tarnwick/concierge/manage_data.h"
#include "tarnwick/stopper.h"
#include "velloc_rpc/host_client/host_client.h"

namespace tarnwick::concierge {

namespace bridge_detail {

using velloc_rpc::host_client::HostClient;
using ClientStop = velloc_rpc::host_client::util::Stopper;

std::set<std::uint64_t> listed_serials(const tarnwick_fw_icd::bridging::BridgeTable& table);
void log_added(std::uint64_t bridge, std::uint64_t serial);
void log_removed(std::uint64_t bridge, std::uint64_t serial);
void log_refused(std::uint64_t bridge, std::uint64_t serial);
void log_wrong_serial(std::uint64_t bridge, std::uint64_t listed, std::uint64_t reported);
void log_connection_taken(std::uint64_t bridge, std::uint64_t serial);
void log_bridge_disconnect();

// Hands one bridged device over once it has proved its serial (see above); otherwise closes its
// client and marks its observed record disconnected. A closed management queue is possible only
// while the service stops, and is a broken invariant.
template <FinderRegistry R>
rt::awaitable<void> hand_over(std::shared_ptr<R> registry, ManageSender manage,
                              std::uint64_t bridge, std::uint64_t serial, DeviceInfo info,
                              velloc::Uuid observed_id, HostClient client) {
  const auto reported =
      co_await client.send_resp<tarnwick_fw_icd::GetUniqueIdEndpoint>(velloc::Unit{});
  bool accepted = reported && *reported == serial;
  if (reported && !accepted) log_wrong_serial(bridge, serial, *reported);
  if (accepted) {
    const std::optional<HostClient> live = co_await registry->get_conn(serial);
    if (live && !live->is_closed()) {
      log_connection_taken(bridge, serial);
      accepted = false;
    }
  }
  if (!accepted) {
    client.close();
    co_await registry->mark_disconnected(std::nullopt, observed_id);
    co_return;
  }
  ManageData data{std::move(info), std::move(client), observed_id};
  const auto sent = co_await manage.send(std::move(data));
  if (!sent)
    throw std::logic_error("Management queue closed while a bridged device was handed over");
}

}  // namespace bridge_detail

// Adds the device `serial` behind `bridge` (whose serial is `bridge_serial`): registers it, builds
// its client and starts its hand-over. The stop signal of its client, or nothing when the registry
// refused it or the bridge's connection has ended (its observed record is then disconnected).
template <FinderRegistry R>
rt::awaitable<std::optional<bridge_detail::ClientStop>> add_bridged_device(
    const bridge_detail::HostClient& bridge, const std::shared_ptr<R>& registry,
    const ManageSender& manage, std::uint64_t bridge_serial, std::uint64_t serial) {
  bridge_detail::log_added(bridge_serial, serial);
  DeviceInfo info = bridging::bridged_device_info(serial);
  const std::optional<velloc::Uuid> observed_id = registry->register_observed(info);
  if (!observed_id) {
    bridge_detail::log_refused(bridge_serial, serial);
    co_return std::nullopt;
  }
  auto client = co_await bridging::new_bridge_client(serial, bridge);
  if (!client) {
    co_await registry->mark_disconnected(std::nullopt, *observed_id);
    co_return std::nullopt;
  }
  bridge_detail::ClientStop stop = client->stopper();
  stopper::spawn(bridge_detail::hand_over(registry, manage, bridge_serial, serial, std::move(info),
                                          *observed_id, std::move(*client)));
  co_return stop;
}

// The worker's loop over a table subscription already made: for each table, adds the devices it
// lists that are not handed over and live, then logs the devices added earlier that it no longer
// lists; ends with "Bridge Disconnect" when the subscription ends.
template <FinderRegistry R>
rt::awaitable<void> follow_bridge_table(
    velloc_rpc::host_client::MultiSubscription<tarnwick_fw_icd::bridging::BridgeTable> table,
    bridge_detail::HostClient bridge, std::shared_ptr<R> registry, ManageSender manage,
    std::uint64_t bridge_serial) {
  // The devices the last table added or kept, by serial, with the stop signals of their clients:
  // a device whose client has stopped (dropped at its hand-over, refused by management, or ended)
  // is added anew when listed again.
  std::map<std::uint64_t, bridge_detail::ClientStop> current;
  for (;;) {
    const auto message = co_await table.recv();
    if (!message) {
      bridge_detail::log_bridge_disconnect();
      co_return;
    }
    const std::set<std::uint64_t> listed = bridge_detail::listed_serials(*message);
    std::map<std::uint64_t, bridge_detail::ClientStop> next;
    for (const std::uint64_t serial : listed) {
      const auto known = current.find(serial);
      if (known != current.end() && !known->second.is_stopped()) {
        next.insert(*known);
        continue;
      }
      std::optional<bridge_detail::ClientStop> added =
          co_await add_bridged_device(bridge, registry, manage, bridge_serial, serial);
      if (added) next.emplace(serial, std::move(*added));
    }
    for (const auto& entry : current) {
      if (!listed.contains(entry.first)) bridge_detail::log_removed(bridge_serial, entry.first);
    }
    current = std::move(next);
  }
}

// The task that device management starts for an allowed bridge.
template <FinderRegistry R>
rt::awaitable<void> bridge_worker(bridge_detail::HostClient bridge, std::shared_ptr<R> registry,
                                  ManageSender manage, std::uint64_t bridge_serial) {
  auto table = co_await bridge.subscribe_multi<tarnwick_fw_icd::bridging::BridgeTableTopic>(
      bridging::BRIDGE_DEPTH);
  if (!table) {
    bridge_detail::log_bridge_disconnect();
    co_return;
  }
  co_await follow_bridge_table(std::move(*table), std::move(bridge), std::move(registry),
                               std::move(manage), bridge_serial);
}

}  // namespace tarnwick::concierge
