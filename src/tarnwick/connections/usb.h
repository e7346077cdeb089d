#pragma once
// The USB watcher: finds the velloc-rpc devices attached to the machine's USB bus and hands each
// to device management. There is no hot-plug notification: the bus is scanned every RESCAN_PERIOD,
// and a device's disappearance is noticed by its own connection.
//
//   stopper::spawn(device_manager(registry, manage_tx));
//
// - A scan lists the bus and keeps the devices that coarse_device_filter accepts; each candidate
//   is registered (a device already being set up or managed is refused and skipped silently),
//   opened, and checked with one ping that must come back as CHECK_PING within CHECK_TIME_LIMIT.
//   Listing and opening are blocking calls and run on the blocking pool. What the device logs
//   before or during the check waits in its client's log subscription for device management
//   (HostClient::subscribe_logs), and so does what it publishes (HostClient::subscribe_topics).
// - A candidate that could not be opened or failed its check has its observed record marked
//   disconnected, so the next scan tries it again; a client that failed its check is closed at
//   once, releasing its interface.
// - Scans follow a fixed grid: when one takes longer than the period, the ticks that fell due
//   meanwhile start the next scans back to back until the grid is caught up.
// - The watcher ends when the management queue closes (or with the process-wide stop signal).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/awaitable.h"
#include "tarnwick/concierge/manage_data.h"
#include "tarnwick/connections/steady_clock.h"
#include "tarnwick/device_info.h"
#include "tarnwick/state/devices.h"
#include "velloc/uuid.h"
#include "velloc_rpc/host_client/host_client.h"
#include "velloc_rpc/host_client/raw_usb/usb_access.h"

namespace tarnwick::connections::usb {

using velloc_rpc::host_client::HostClient;
using velloc_rpc::host_client::raw_usb::UsbBus;
using velloc_rpc::host_client::raw_usb::UsbDeviceInfo;

inline constexpr std::chrono::seconds RESCAN_PERIOD{2};
inline constexpr std::string_view ACCEPTED_INTERFACE_STRING = "Tarnwick";
inline constexpr std::uint32_t CHECK_PING = 42;
inline constexpr std::chrono::milliseconds CHECK_TIME_LIMIT{500};

// One device of a scan that passed its check.
struct NewDevice {
  DeviceInfo info;
  HostClient client;
  velloc::Uuid observed_id;
};

// True when one of the device's interfaces is the vendor-specific velloc-rpc interface (class,
// subclass and protocol as the USB transport's) with no interface string or exactly
// ACCEPTED_INTERFACE_STRING.
bool coarse_device_filter(const UsbDeviceInfo& device);

// The device's serial-number, manufacturer and product strings.
DeviceInfo device_info(const UsbDeviceInfo& device);

// The ping did not come back as CHECK_PING in time (late, another value, an error reply, or the
// connection ended).
struct CheckFailed {};

// Pings the client just opened; gives it back when it passed, and closes it when not.
rt::awaitable<std::expected<HostClient, CheckFailed>> client_check(
    HostClient client, std::chrono::milliseconds limit = CHECK_TIME_LIMIT);

// What the scans of one watcher told of the bus's listing: a failure is told once, and again when
// it changes or when the listing reads again, so that a machine without USB (the listing fails
// the same way every scan) does not fill the trace history with one line per scan.
class ListingReports {
 public:
  // Whether `failure` is to be told: it differs from the last one told, or the listing read since.
  bool failed(const std::string& failure);
  // Whether a recovery is to be told: the listing failed last time.
  bool read();

 private:
  std::optional<std::string> told_;
};

// One scan of `bus`: the candidates that registered, opened and passed their check (within
// `check_limit`), in listing order. The listing's failures are told through `reports` (shared by
// a watcher's scans; a scan without one tells its failure).
rt::awaitable<std::vector<NewDevice>> find_new_devices(
    const state::Devices& registry, UsbBus& bus = velloc_rpc::host_client::raw_usb::system_bus(),
    std::chrono::milliseconds check_limit = CHECK_TIME_LIMIT, ListingReports* reports = nullptr);

// Runs `scan` on every tick of a grid of `period` that starts now, and hands what each scan found
// to management in order; ends when the management queue is closed. Generic over its clock
// (now(), sleep_until()) so that the grid can be checked in virtual time.
template <class Clock, class Scan>
rt::awaitable<void> watch(Clock clock, typename Clock::duration period, Scan scan,
                          concierge::ManageSender manage) {
  auto next_tick = clock.now();
  for (;;) {
    if (clock.now() < next_tick) co_await clock.sleep_until(next_tick);
    next_tick += period;
    std::vector<NewDevice> found = co_await scan();
    for (NewDevice& device : found) {
      concierge::ManageData data{std::move(device.info), std::move(device.client),
                                 device.observed_id};
      const auto sent = co_await manage.send(std::move(data));
      if (!sent) co_return;
    }
  }
}

// The watcher over the system's USB bus (or another), as start-up starts it.
rt::awaitable<void> device_manager(std::shared_ptr<state::Devices> registry,
                                   concierge::ManageSender manage,
                                   UsbBus& bus = velloc_rpc::host_client::raw_usb::system_bus());

}  // namespace tarnwick::connections::usb
