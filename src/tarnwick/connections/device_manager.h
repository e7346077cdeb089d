#pragma once
// The simulated-device managers: each brings `count` simulated devices of its kind into device
// management, one after another, the way a USB finder hands over what it finds. A stored device of
// the same kind that is not connected is brought back with its old serial before a new one is made
// up, so a restart with the same options brings back the same devices.
//
//   stopper::spawn(sim::device_manager(devices, manage_tx, 2));
//
// A manager ends after its devices and a final wait, or at once when the management queue is
// closed; the devices live on.

#include <chrono>
#include <cstdint>
#include <memory>

#include "rt/awaitable.h"
#include "tarnwick/concierge/manage_data.h"
#include "tarnwick/state/devices.h"

namespace tarnwick::connections {

struct ManagerTiming {
  std::chrono::milliseconds before_each;  // before each device
  std::chrono::milliseconds at_end{30000};
};

// "000000000000001A": the USB serial number of a made-up device.
std::string usb_serial_text(std::uint64_t serial);

namespace sim {
inline constexpr ManagerTiming MANAGER_TIMING{std::chrono::milliseconds(2345)};
rt::awaitable<void> device_manager(std::shared_ptr<state::Devices> devices,
                                   concierge::ManageSender tx, std::uint8_t count,
                                   ManagerTiming timing = MANAGER_TIMING);
}  // namespace sim

namespace sim2 {
inline constexpr ManagerTiming MANAGER_TIMING{std::chrono::milliseconds(1234)};
rt::awaitable<void> device_manager(std::shared_ptr<state::Devices> devices,
                                   concierge::ManageSender tx, std::uint8_t count,
                                   ManagerTiming timing = MANAGER_TIMING);
}  // namespace sim2

}  // namespace tarnwick::connections
