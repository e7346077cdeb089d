/*
 * Builds the list of USB devices from a folder tree of small text files, one value per file. One
 * pass over the root splits its entries by name: a folder with a colon is an interface and is only
 * noted, any other is read as a device. A second pass reads the noted interfaces and attaches them
 * to their devices, which works whatever order the directory is walked in. Folders that do not
 * parse are left out, while a root that cannot be opened fails the call.
 */
#include "velloc_rpc/host_client/raw_usb/sysfs.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace velloc_rpc::host_client::raw_usb {

namespace fs = std::filesystem;

namespace {

// Attribute files are short; anything longer than this is not one of ours.
constexpr std::size_t MAX_ATTRIBUTE_LEN = 4096;

std::optional<std::string> read_attr(const fs::path& dir, const char* name) {
  std::ifstream in(dir / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s(MAX_ATTRIBUTE_LEN, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  // The read normally ends early because the file is shorter than the buffer, so the count of
  // bytes read, not the stream state, tells the length.
  s.resize(static_cast<std::size_t>(in.gcount()));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Apart from leading spaces, the whole text must be a number that fits T, without a 0x prefix. For
// one byte in base 16, "ff" gives 255, while "1ff" is 511 and gives nothing, as does an empty
// text.
template <class T>
std::optional<T> read_number(const fs::path& dir, const char* name, int base) {
  auto s = read_attr(dir, name);
  if (!s) return std::nullopt;
  std::string_view v = *s;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
  if (ec != std::errc() || end != v.data() + v.size() || n > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(n);
}

std::optional<InterfaceInfo> read_interface(const fs::path& dir) {
  auto number = read_number<std::uint8_t>(dir, "bInterfaceNumber", 16);
  auto cls = read_number<std::uint8_t>(dir, "bInterfaceClass", 16);
  auto sub = read_number<std::uint8_t>(dir, "bInterfaceSubClass", 16);
  auto proto = read_number<std::uint8_t>(dir, "bInterfaceProtocol", 16);
  if (!number || !cls || !sub || !proto) return std::nullopt;
  return InterfaceInfo{*number, *cls, *sub, *proto, read_attr(dir, "interface")};
}

std::optional<UsbDeviceInfo> read_device(const fs::path& dir) {
  UsbDeviceInfo d;
  auto busnum = read_number<std::uint8_t>(dir, "busnum", 10);
  auto devnum = read_number<std::uint8_t>(dir, "devnum", 10);
  auto vendor = read_number<std::uint16_t>(dir, "idVendor", 16);
  auto product = read_number<std::uint16_t>(dir, "idProduct", 16);
  // These four attributes make a folder a device; the ones read below fall back to 0, an empty
  // text or no value.
  if (!busnum || !devnum || !vendor || !product) return std::nullopt;
  d.busnum = *busnum;
  d.devnum = *devnum;
  d.vendor_id = *vendor;
  d.product_id = *product;
  d.device_version = read_number<std::uint16_t>(dir, "bcdDevice", 16).value_or(0);
  d.class_code = read_number<std::uint8_t>(dir, "bDeviceClass", 16).value_or(0);
  d.subclass = read_number<std::uint8_t>(dir, "bDeviceSubClass", 16).value_or(0);
  d.protocol = read_number<std::uint8_t>(dir, "bDeviceProtocol", 16).value_or(0);
  d.speed = read_attr(dir, "speed").value_or("");
  d.manufacturer = read_attr(dir, "manufacturer");
  d.product = read_attr(dir, "product");
  d.serial_number = read_attr(dir, "serial");
  return d;
}

}  // namespace

std::expected<std::vector<UsbDeviceInfo>, IoError> list_sysfs_devices(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(IoError{root.string() + ": " + ec.message()});
  std::map<std::string, UsbDeviceInfo> devices;
  std::vector<std::pair<std::string, fs::path>> interfaces;  // device name, interface folder
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(IoError{root.string() + ": " + ec.message()});
    const std::string name = it->path().filename().string();
    // For "3-1:1.0" the part before the colon, "3-1", is the folder name of the device.
    if (auto colon = name.find(':'); colon != std::string::npos) {
      interfaces.emplace_back(name.substr(0, colon), it->path());
    } else if (auto d = read_device(it->path())) {
      devices.emplace(name, std::move(*d));
    }
  }
  for (const auto& [device, dir] : interfaces) {
    auto d = devices.find(device);
    // The device folder may have vanished or failed to parse; its interfaces are then dropped too.
    if (d == devices.end()) continue;
    if (auto i = read_interface(dir)) d->second.interfaces.push_back(std::move(*i));
  }
  std::vector<UsbDeviceInfo> out;
  out.reserve(devices.size());
  for (auto& [name, d] : devices) {
    std::sort(d.interfaces.begin(), d.interfaces.end(),
              [](const InterfaceInfo& a, const InterfaceInfo& b) { return a.number < b.number; });
    out.push_back(std::move(d));
  }
  // The map yields the devices in name order, which puts "1-10" before "1-2" and "3-1" before
  // "usb1", so they are sorted again by their numbers.
  std::sort(out.begin(), out.end(), [](const UsbDeviceInfo& a, const UsbDeviceInfo& b) {
    return std::pair(a.busnum, a.devnum) < std::pair(b.busnum, b.devnum);
  });
  return out;
}

}  // namespace velloc_rpc::host_client::raw_usb
