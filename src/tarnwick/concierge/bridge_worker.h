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
//   disconnected. What the device logs and publishes from the moment its client is built, through
//   that check, waits in the client for device management (HostClient::subscribe_logs and
//   subscribe_topics).
// - A device that was refused by the registry, dropped at its hand-over or has ended is tried
//   again by the next table that lists it and differs from the table before; a table identical to
//   the one before adds and removes nothing.
// - The worker ends when the bridge's table subscription ends (the bridge disconnected, or the
//   worker fell more than BRIDGE_DEPTH tables behind); the bridged devices end by themselves.

#include <cstdint>
#include <memory>
#include <optional>

#include "icd/bridging.h"
#include "rt/awaitable.h"
#include "tarnwick/concierge/manage_data.h"
#include "tarnwick/state/devices.h"
#include "velloc_rpc/host_client/host_client.h"

namespace tarnwick::concierge {

// The task that device management starts for an allowed bridge whose serial is `bridge_serial`.
rt::awaitable<void> bridge_worker(velloc_rpc::host_client::HostClient bridge,
                                  std::shared_ptr<state::Devices> registry, ManageSender manage,
                                  std::uint64_t bridge_serial);

// The worker's loop over a table subscription already made: for each table that differs from the
// one before, adds the devices it lists that are not handed over and live, then logs the devices
// the table before listed that it no longer lists; ends with "Bridge Disconnect" when the
// subscription ends.
rt::awaitable<void> follow_bridge_table(
    velloc_rpc::host_client::MultiSubscription<tarnwick_fw_icd::bridging::BridgeTable> table,
    velloc_rpc::host_client::HostClient bridge, std::shared_ptr<state::Devices> registry,
    ManageSender manage, std::uint64_t bridge_serial);

// Adds the device `serial` behind the bridge: registers it, builds its client and starts its
// hand-over. The stop signal of its client, or nothing when the registry refused it or the
// bridge's connection has ended (its observed record is then marked disconnected).
rt::awaitable<std::optional<velloc_rpc::host_client::util::Stopper>> add_bridged_device(
    const velloc_rpc::host_client::HostClient& bridge,
    const std::shared_ptr<state::Devices>& registry, const ManageSender& manage,
    std::uint64_t bridge_serial, std::uint64_t serial);

}  // namespace tarnwick::concierge
