#pragma once
// Listing USB devices from sysfs: one folder per device under /sys/bus/usb/devices/ ("1-2.1",
// "usb1"), one per interface of its active configuration ("1-2.1:1.0").

#include <expected>
#include <filesystem>
#include <vector>

#include "velloc_rpc/host_client/raw_usb/usb_access.h"

namespace velloc_rpc::host_client::raw_usb {

inline constexpr const char* SYSFS_USB_DEVICES = "/sys/bus/usb/devices";

// Every device folder under `root` whose attributes read, ordered by bus number and device
// address; folders that vanish or do not parse while being read are skipped (a device unplugged
// during the listing). Fails only when `root` itself cannot be read.
std::expected<std::vector<UsbDeviceInfo>, IoError> list_sysfs_devices(
    const std::filesystem::path& root = SYSFS_USB_DEVICES);

}  // namespace velloc_rpc::host_client::raw_usb
