#pragma once
// What a device finder hands to device management: one message per found device, on one bounded
// queue shared by every finder (USB watcher, bridge workers, simulated-device managers).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "rt/mpsc.h"
#include "tarnwick/device_info.h"
#include "velloc/uuid.h"
#include "velloc_rpc/host_client/host_client.h"

namespace tarnwick::concierge {

struct ManageData {
  DeviceInfo info;
  velloc_rpc::host_client::HostClient client;
  velloc::Uuid observed_id;  // the id register_observed gave the device
  // Set for a device behind a bridge: the serial the bridge listed it under. Management takes
  // such a device only while it reports that serial and no other connection holds it.
  std::optional<std::uint64_t> listed_serial = std::nullopt;
};

// Finders wait while management is this far behind.
inline constexpr std::size_t MANAGE_QUEUE_DEPTH = 64;

using ManageSender = rt::mpsc::Sender<ManageData>;
using ManageReceiver = rt::mpsc::Receiver<ManageData>;

inline std::pair<ManageSender, ManageReceiver> manage_queue() {
  return rt::mpsc::channel<ManageData>(MANAGE_QUEUE_DEPTH);
}

}  // namespace tarnwick::concierge
