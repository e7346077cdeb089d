/*
 * Scans a USB bus for candidate devices and turns each one that registers, opens and answers a
 * ping into a NewDevice. Listing and opening block, so they go to the blocking pool, while
 * registry calls and the ping are awaited in the scanning coroutine. Registration comes before
 * opening, so a refused device is never touched, and a failure after it is written back to the
 * registry. One ListingReports, kept across a watcher's scans, decides which listing failures
 * reach the trace.
 */
#include "tarnwick/connections/usb.h"

#include <algorithm>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "trace/trace.h"
#include "velloc_rpc/host_client/raw_usb/raw_usb.h"
#include "velloc_rpc/standard_icd.h"

namespace tarnwick::connections::usb {

namespace {
constexpr std::string_view TRACE_TARGET = "tarnwick::connections::usb";
namespace raw_usb = velloc_rpc::host_client::raw_usb;

// The bus's devices that pass the filter, in listing order.
std::expected<std::vector<UsbDeviceInfo>, raw_usb::IoError> filtered_list(UsbBus& bus) {
  auto devices = bus.list_devices();
  // A failed listing passes through unfiltered, so the caller still gets its error.
  if (devices) {
    std::erase_if(*devices, [](const UsbDeviceInfo& d) { return !coarse_device_filter(d); });
  }
  return devices;
}

// The candidates of `bus` in listing order, listed on the blocking pool; none when the list cannot
// be read.
rt::awaitable<std::vector<UsbDeviceInfo>> list_candidates(UsbBus& bus, ListingReports& reports) {
  auto listing = rt::spawn_blocking([&bus] { return filtered_list(bus); });
  auto listed = co_await listing.join();
  if (!listed) {
    const std::string error = debug_string(listed.error());
    // failed() must run on each failure because it also stores the text for the next comparison;
    // its result only decides on the trace line.
    if (reports.failed(error)) TRACE_DEBUG("USB device list unreadable", ("error", error));
    co_return std::vector<UsbDeviceInfo>{};
  }
  if (reports.read()) TRACE_DEBUG("USB device list readable again");
  co_return std::move(*listed);
}

// A client on the device at the candidate's bus number and address, opened on the blocking pool.
rt::awaitable<std::expected<HostClient, std::string>> open_candidate(UsbBus& bus,
                                                                     const UsbDeviceInfo& device) {
  // Copied out so that the closure run on the pool holds two plain numbers and no reference to the
  // candidate.
  const std::uint8_t busnum = device.busnum;
  const std::uint8_t devnum = device.devnum;
  auto opening = rt::spawn_blocking([&bus, busnum, devnum] {
    return raw_usb::open_client(bus, [busnum, devnum](const UsbDeviceInfo& d) {
      return d.busnum == busnum && d.devnum == devnum;
    });
  });
  co_return co_await opening.join();
}

}  // namespace

bool ListingReports::failed(const std::string& failure) {
  // Failures A, A, B in a row give true, false, true; after a read() the same B is told again.
  if (told_ == failure) return false;
  told_ = failure;
  return true;
}

bool ListingReports::read() {
  // Taken before the reset, which would otherwise erase the answer.
  const bool had_failed = told_.has_value();
  told_.reset();
  return had_failed;
}

bool coarse_device_filter(const UsbDeviceInfo& device) {
  // All the conditions must hold on one and the same interface. A device without interfaces is
  // refused, since any_of over an empty range is false.
  return std::any_of(device.interfaces.begin(), device.interfaces.end(),
                     [](const raw_usb::InterfaceInfo& i) {
                       return i.class_code == raw_usb::INTERFACE_CLASS &&
                              i.subclass == raw_usb::INTERFACE_SUBCLASS &&
                              i.protocol == raw_usb::INTERFACE_PROTOCOL &&
                              (!i.name || *i.name == ACCEPTED_INTERFACE_STRING);
                     });
}

DeviceInfo device_info(const UsbDeviceInfo& device) {
  return DeviceInfo{device.serial_number, device.manufacturer, device.product};
}

rt::awaitable<std::expected<HostClient, CheckFailed>> client_check(
    HostClient client, std::chrono::milliseconds limit) {
  auto answer = co_await rt::race(
      client.send_resp<velloc_rpc::standard_icd::PingEndpoint>(CHECK_PING), rt::sleep(limit));
  // Index 0 means the ping finished before the sleep. An error result compares unequal to
  // CHECK_PING, so it fails here just as a wrong number does.
  if (answer.index() == 0 && std::get<0>(answer) == CHECK_PING) co_return std::move(client);
  client.close();
  co_return std::unexpected(CheckFailed{});
}

rt::awaitable<std::vector<NewDevice>> find_new_devices(const state::Devices& registry, UsbBus& bus,
                                                       std::chrono::milliseconds check_limit,
                                                       ListingReports* reports) {
  TRACE_TRACE("Searching for new devices...");
  ListingReports own;
  const std::vector<UsbDeviceInfo> candidates =
      co_await list_candidates(bus, reports != nullptr ? *reports : own);
  std::vector<NewDevice> found;
  for (const UsbDeviceInfo& candidate : candidates) {
    DeviceInfo info = device_info(candidate);
    const std::optional<velloc::Uuid> observed_id = co_await registry.register_observed(info);
    // No id means the registry refused the device, so there is no record to mark afterwards.
    if (!observed_id) continue;
    std::expected<HostClient, std::string> opened = co_await open_candidate(bus, candidate);
    if (!opened) {
      TRACE_ERROR("Conn failed");
      co_await registry.mark_disconnected(std::nullopt, *observed_id);
      continue;
    }
    std::expected<HostClient, CheckFailed> checked =
        co_await client_check(std::move(*opened), check_limit);
    if (!checked) {
      TRACE_ERROR("Check failed");
      co_await registry.mark_disconnected(std::nullopt, *observed_id);
      continue;
    }
    // The record stays observed, and its id travels with the client into the management queue.
    found.push_back(NewDevice{std::move(info), std::move(*checked), *observed_id});
  }
  if (!found.empty()) TRACE_INFO(("Found {} new devices", found.size()));
  co_return found;
}

rt::awaitable<void> device_manager(std::shared_ptr<state::Devices> registry,
                                   concierge::ManageSender manage, UsbBus& bus) {
  // Lives in this frame, which outlives every scan.
  ListingReports reports;
  auto scan = [registry, &bus, &reports] {
    return find_new_devices(*registry, bus, CHECK_TIME_LIMIT, &reports);
  };
  co_await watch(SteadyClock{}, RESCAN_PERIOD, std::move(scan), std::move(manage));
}

}  // namespace tarnwick::connections::usb
