#pragma once
// The USB transport: a client over the vendor-specific interface of one device (class 0xFF,
// subclass 0xCA, protocol 0x7D), bulk OUT endpoint 0x01 and bulk IN endpoint 0x81, one frame per
// bulk transfer.
//
//   auto client = HostClient::try_new_raw_usb([&](const raw_usb::UsbDeviceInfo& d) {
//     return d.busnum == bus && d.devnum == address;
//   });

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velloc_rpc/host_client/host_client.h"
#include "velloc_rpc/host_client/raw_usb/usb_access.h"
#include "velloc_rpc/host_client/wire.h"

namespace velloc_rpc::host_client::raw_usb {

inline constexpr std::uint8_t INTERFACE_CLASS = 0xFF;
inline constexpr std::uint8_t INTERFACE_SUBCLASS = 0xCA;
inline constexpr std::uint8_t INTERFACE_PROTOCOL = 0x7D;
inline constexpr std::uint8_t BULK_OUT = 0x01;
inline constexpr std::uint8_t BULK_IN = 0x81;
// A frame from the device fits one IN transfer of this size.
inline constexpr std::size_t IN_TRANSFER_SIZE = 1024;
// IN transfers kept queued, so frames sent back to back are taken without a resubmission gap.
inline constexpr std::size_t IN_TRANSFERS_QUEUED = 4;
// Consecutive receive errors at which the receiving side gives up; recovery is tried below it.
inline constexpr std::size_t CONSECUTIVE_ERROR_LIMIT = 11;
inline constexpr std::size_t OUTGOING_DEPTH = 8;

// The failure of a send: the kind of the failed transfer. Debug form: Transfer(Disconnected).
struct UsbWireTxError {
  UsbTransferError kind;
};
std::string debug_string(const UsbWireTxError& e);

// The failure of a receive; the reason has been logged. Debug form: UsbWireRxError.
struct UsbWireRxError {};
std::string debug_string(const UsbWireRxError& e);

// The sending side: each frame one bulk OUT transfer, followed by a zero-length packet when its
// length is a multiple of the endpoint's packet size (always, when no size is known), so that the
// device sees where it ends. One frame is in flight at a time.
class UsbWireTx final : public WireTx<UsbWireTxError> {
 public:
  UsbWireTx(std::unique_ptr<TransferQueue> out, std::optional<std::size_t> max_packet_size)
      : out_(std::move(out)), max_packet_size_(max_packet_size) {}
  rt::awaitable<std::expected<void, UsbWireTxError>> send(std::vector<std::uint8_t> frame) override;

 private:
  std::unique_ptr<TransferQueue> out_;
  std::optional<std::size_t> max_packet_size_;
};

// The receiving side: keeps IN transfers queued and hands up each completed one as a frame.
// After a "Stall" or "Unknown" completion it cancels and drains the queue, clears the endpoint's
// halt and goes on, as long as fewer than CONSECUTIVE_ERROR_LIMIT errors came in a row; frames
// that completed successfully during the drain are handed up in order. Any other error is final.
class UsbWireRx final : public WireRx<UsbWireRxError> {
 public:
  explicit UsbWireRx(std::unique_ptr<TransferQueue> in) : in_(std::move(in)) {}
  rt::awaitable<std::expected<std::vector<std::uint8_t>, UsbWireRxError>> receive() override;

  std::size_t consecutive_errors() const { return errors_; }

 private:
  std::vector<std::uint8_t> take_good(std::vector<std::uint8_t> frame);

  std::unique_ptr<TransferQueue> in_;
  std::size_t errors_ = 0;
  std::vector<std::vector<std::uint8_t>> drained_;  // good frames found while draining
};

// The smallest packet size of endpoint 0x01 over every interface and alternate setting of the
// active configuration (low 11 bits of wMaxPacketSize; a described 0 is ignored), if any.
std::optional<std::size_t> detect_max_packet_size(OpenDevice& device);

// Opens the first device on `bus` that `select` accepts, claims its vendor-specific interface and
// starts the client's workers. Blocking. The error is one of the fixed texts:
// "Error listing devices: ...", "Failed to find matching usb device!",
// "Failed to find matching interface!!", "Failed opening device: ...",
// "Failed claiming interface: ...".
std::expected<HostClient, std::string> open_client(
    UsbBus& bus, const std::function<bool(const UsbDeviceInfo&)>& select);

}  // namespace velloc_rpc::host_client::raw_usb
