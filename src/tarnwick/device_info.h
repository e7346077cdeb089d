#pragma once
// The USB strings of a device, as far as its transport knows them.

#include <optional>
#include <string>

#include "velloc/describe.h"

namespace tarnwick {

struct DeviceInfo {
  std::optional<std::string> usb_serial_number;
  std::optional<std::string> usb_manufacturer;
  std::optional<std::string> usb_product;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

}  // namespace tarnwick

template <>
struct velloc::Describe<tarnwick::DeviceInfo>
    : velloc::Struct<"DeviceInfo",
                     velloc::field<"usb_serial_number", &tarnwick::DeviceInfo::usb_serial_number>,
                     velloc::field<"usb_manufacturer", &tarnwick::DeviceInfo::usb_manufacturer>,
                     velloc::field<"usb_product", &tarnwick::DeviceInfo::usb_product>> {};
