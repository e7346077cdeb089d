#pragma once
// The small USB access layer the transport is written against: listing the devices on the bus
// (kept apart from opening, so a bus watcher can list without opening anything), opening a device
// with its descriptors, claiming an interface, queues of bulk transfers per endpoint, and clearing
// an endpoint's halt. system_bus() is the real one (sysfs and libusb); tests use a fake.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/awaitable.h"
#include "rt/mpsc.h"

namespace velloc_rpc::host_client::raw_usb {

// How a transfer failed. Debug names: "Cancelled", "Stall", "Disconnected", "Fault", "Unknown".
enum class UsbTransferError : std::uint8_t { Cancelled, Stall, Disconnected, Fault, Unknown };
std::string_view debug_name(UsbTransferError e);

using TransferStatus = std::expected<void, UsbTransferError>;
// Ok(()) or Err(Stall).
std::string debug_string(const TransferStatus& s);

// An operating-system failure of listing, opening, claiming or clearing a halt.
struct IoError {
  std::string message;
};
// IoError("Access denied (insufficient permissions)").
std::string debug_string(const IoError& e);

struct InterfaceInfo {
  std::uint8_t number = 0;
  std::uint8_t class_code = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::optional<std::string> name;  // the interface string
};

// One device as the bus lists it (on Linux from its folder under /sys/bus/usb/devices/).
struct UsbDeviceInfo {
  std::uint8_t busnum = 0;
  std::uint8_t devnum = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t device_version = 0;  // bcdDevice
  std::uint8_t class_code = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::string speed;  // as the kernel gives it, in Mbit/s: "12", "480"
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  std::vector<InterfaceInfo> interfaces;  // of the active configuration, by interface number
};

struct EndpointDescriptor {
  std::uint8_t address = 0;
  std::uint16_t max_packet_size = 0;  // wMaxPacketSize as described, all 16 bits
};
struct InterfaceDescriptor {
  std::uint8_t number = 0;
  std::uint8_t alternate_setting = 0;
  std::uint8_t class_code = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::vector<EndpointDescriptor> endpoints;
};
struct ConfigDescriptor {
  std::uint8_t value = 0;                       // bConfigurationValue
  std::vector<InterfaceDescriptor> interfaces;  // every interface and alternate setting
};

// One finished transfer: for IN transfers the bytes received.
struct Completion {
  std::vector<std::uint8_t> data;
  TransferStatus status;
};

// The transfers submitted on one endpoint, completing in submission order. Used by one task.
// Destroying a queue cancels what is still pending; the device stays open until every queue made
// from it is gone and every transfer has finished.
class TransferQueue {
 public:
  virtual ~TransferQueue() = default;
  // An OUT transfer of these bytes (empty: a zero-length packet).
  virtual void submit(std::vector<std::uint8_t> data) = 0;
  // An IN transfer into a buffer of `length` bytes.
  virtual void submit_in(std::size_t length) = 0;
  virtual std::size_t pending() const = 0;
  // Waits for the oldest pending transfer to finish and takes it. There must be one. Cancellable:
  // a cancelled wait takes nothing.
  virtual rt::awaitable<Completion> next_complete() = 0;
  // Asks every pending transfer to stop; each still completes ("Cancelled" unless it had finished).
  virtual void cancel_all() = 0;
  // Clears the halt condition of the queue's endpoint.
  virtual std::expected<void, IoError> clear_halt() = 0;
};

class OpenDevice {
 public:
  virtual ~OpenDevice() = default;
  virtual std::expected<std::uint8_t, IoError> active_configuration() = 0;
  virtual const std::vector<ConfigDescriptor>& configurations() const = 0;
  // Claims the interface of this number; released when the device closes.
  virtual std::expected<void, IoError> claim_interface(std::uint8_t number) = 0;
  // A bulk transfer queue on an endpoint of a claimed interface; it keeps the device open.
  virtual std::unique_ptr<TransferQueue> bulk_queue(std::uint8_t interface_number,
                                                    std::uint8_t endpoint) = 0;
};

class UsbBus {
 public:
  virtual ~UsbBus() = default;
  // Every device on the bus, ordered by bus number and device address.
  virtual std::expected<std::vector<UsbDeviceInfo>, IoError> list_devices() = 0;
  virtual std::expected<std::unique_ptr<OpenDevice>, IoError> open(const UsbDeviceInfo& device) = 0;
};

// The system's bus: devices listed from sysfs, opened through libusb, whose completions an event
// thread of its own hands to the runtime. Built on first use.
UsbBus& system_bus();

// Completions of transfers in submission order, filled in from any thread (a USB event thread)
// and awaited by one task. The building block of every TransferQueue.
class TransferSlots {
 public:
  TransferSlots();
  // A new pending slot; returns its number.
  std::uint64_t add();
  // Finishes slot `id`; any thread.
  void complete(std::uint64_t id, Completion c);
  std::size_t pending() const;
  // True when the oldest slot has finished.
  bool front_done() const;
  // The number of the oldest pending slot that has not finished, if any.
  std::optional<std::uint64_t> oldest_unfinished() const;
  rt::awaitable<Completion> next();

 private:
  struct Slot {
    std::optional<Completion> done;
  };
  explicit TransferSlots(std::pair<rt::mpsc::Sender<char>, rt::mpsc::Receiver<char>> notify);
  std::optional<Completion> try_take();

  mutable std::mutex mutex_;
  std::deque<Slot> slots_;
  std::uint64_t first_ = 0;  // number of slots_.front()
  rt::mpsc::Sender<char> notify_tx_;
  rt::mpsc::Receiver<char> notify_rx_;
};

}  // namespace velloc_rpc::host_client::raw_usb
