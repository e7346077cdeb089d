/*
 * Carries frames over a pair of USB bulk queues and sets up a client on top of them. open_client
 * picks a device and interface, claims it, measures the packet size and hands a sender and a
 * receiver to the client's workers. The sender waits for its transfers to complete before it
 * returns. The receiver keeps several reads queued and, after a stall or unknown error, empties
 * the queue, clears the halt and carries on, saving frames that arrived in the meantime.
 */
#include "velloc_rpc/host_client/raw_usb/raw_usb.h"

#include <algorithm>

#include "trace/trace.h"

namespace velloc_rpc::host_client::raw_usb {

namespace {
constexpr std::string_view TRACE_TARGET = "velloc_rpc::host_client::raw_usb";
}  // namespace

std::string debug_string(const UsbWireTxError& e) {
  return "Transfer(" + std::string(debug_name(e.kind)) + ")";
}

std::string debug_string(const UsbWireRxError&) { return "UsbWireRxError"; }

rt::awaitable<std::expected<void, UsbWireTxError>> UsbWireTx::send(
    std::vector<std::uint8_t> frame) {
  // A bulk transfer ends at a packet shorter than the maximum, so a frame that fills its last
  // packet needs an empty one after it. With a size of 512, a 1024-byte frame gets one and a
  // 1000-byte frame does not. If the size is unknown, the empty packet is always sent.
  const bool zero_length_packet = !max_packet_size_ || frame.size() % *max_packet_size_ == 0;
  out_->submit(std::move(frame));
  // Both in flight together, so the packet follows its frame without a gap.
  if (zero_length_packet) out_->submit({});
  // Collects one completion per transfer submitted above, two when the empty packet was added.
  for (int i = zero_length_packet ? 2 : 1; i > 0; --i) {
    Completion c = co_await out_->next_complete();
    if (!c.status) {
      TRACE_ERROR(("Output Queue Error: {}", debug_name(c.status.error())));
      co_return std::unexpected(UsbWireTxError{c.status.error()});
    }
  }
  co_return std::expected<void, UsbWireTxError>();
}

// Frames read directly and frames saved during a recovery both pass through here, so either kind
// ends a run of errors.
std::vector<std::uint8_t> UsbWireRx::take_good(std::vector<std::uint8_t> frame) {
  if (errors_ != 0) {
    TRACE_INFO("Clearing consecutive error counter after good header decode");
    errors_ = 0;
  }
  return frame;
}

rt::awaitable<std::expected<std::vector<std::uint8_t>, UsbWireRxError>> UsbWireRx::receive() {
  for (;;) {
    // Saved frames go out first, one per call and in arrival order, before newer reads are
    // awaited.
    if (!drained_.empty()) {
      std::vector<std::uint8_t> frame = std::move(drained_.front());
      drained_.erase(drained_.begin());
      co_return take_good(std::move(frame));
    }
    while (in_->pending() < IN_TRANSFERS_QUEUED) in_->submit_in(IN_TRANSFER_SIZE);
    Completion c = co_await in_->next_complete();
    if (c.status) co_return take_good(std::move(c.data));

    const UsbTransferError kind = c.status.error();
    // The count carries over between calls and falls back to zero only when a frame is delivered.
    ++errors_;
    TRACE_ERROR(("In Worker error: {}, consecutive: {}", debug_name(kind), errors_));
    // Other kinds, such as Disconnected or Cancelled, end the receiver on their first occurrence.
    const bool recoverable = kind == UsbTransferError::Stall || kind == UsbTransferError::Unknown;
    // The error that reaches the limit gets no recovery: with a limit of 3, two recoveries may
    // follow each other and the third error is final.
    if (!recoverable || errors_ >= CONSECUTIVE_ERROR_LIMIT) {
      TRACE_ERROR(
          ("Giving up after {} errors in a row, final error: {}", errors_, debug_name(kind)));
      TRACE_ERROR("Fatal Error, exiting");
      co_return std::unexpected(UsbWireRxError{});
    }

    TRACE_WARN("Attempting stall recovery!");
    // Cancelling only asks the transfers to end; their completions still have to be collected
    // below, before the halt is cleared.
    in_->cancel_all();
    TRACE_INFO("Cancelled all in-flight requests");
    // A transfer that finished before the cancel reached it carries a frame: keep it, or the
    // request it answers would wait for ever.
    for (std::size_t n = in_->pending(); n > 0; --n) {
      Completion d = co_await in_->next_complete();
      TRACE_INFO(("Drain state: {}", debug_string(d.status)));
      // Cancelled or failed reads are dropped here without adding to the error count.
      if (d.status) drained_.push_back(std::move(d.data));
    }
    if (auto cleared = in_->clear_halt(); !cleared) {
      TRACE_ERROR(("Failed to clear stall: {}, Fatal.", debug_string(cleared.error())));
      TRACE_ERROR("Fatal Error, exiting");
      co_return std::unexpected(UsbWireRxError{});
    }
    TRACE_INFO("Potential recovery, resuming UsbWireRx::recv_inner");
  }
}

// Looks only at the active configuration and returns nullopt if it can't be read, isn't listed or
// has no usable BULK_OUT endpoint.
std::optional<std::size_t> detect_max_packet_size(OpenDevice& device) {
  auto active = device.active_configuration();
  if (!active) return std::nullopt;
  const auto& configs = device.configurations();
  auto config = std::find_if(configs.begin(), configs.end(),
                             [&](const ConfigDescriptor& c) { return c.value == *active; });
  if (config == configs.end()) return std::nullopt;
  std::optional<std::size_t> size;
  for (const InterfaceDescriptor& alt : config->interfaces) {
    for (const EndpointDescriptor& ep : alt.endpoints) {
      // Keeps the low 11 bits, which hold the packet size; the bits above them carry other
      // information.
      const std::size_t s = ep.max_packet_size & 0x7FF;
      // A size of 0 could not divide a frame length; such a descriptor says nothing.
      if (ep.address != BULK_OUT || s == 0) continue;
      // Where alternate settings differ, the smallest wins: 512 and 64 give 64.
      size = size ? std::min(*size, s) : s;
    }
  }
  return size;
}

// Failures come back as text, and nothing is opened until both a device and an interface have
// matched. The first device that select accepts is used, even if a later one would have a matching
// interface.
std::expected<HostClient, std::string> open_client(
    UsbBus& bus, const std::function<bool(const UsbDeviceInfo&)>& select) {
  auto devices = bus.list_devices();
  if (!devices) return std::unexpected("Error listing devices: " + debug_string(devices.error()));
  auto device = std::find_if(devices->begin(), devices->end(), select);
  if (device == devices->end()) return std::unexpected("Failed to find matching usb device!");
  // Claimed by its own number: on a composite device the vendor-specific interface need not be
  // the first, nor the only one of class 0xFF.
  auto iface = std::find_if(
      device->interfaces.begin(), device->interfaces.end(), [](const InterfaceInfo& i) {
        return i.class_code == INTERFACE_CLASS && i.subclass == INTERFACE_SUBCLASS &&
               i.protocol == INTERFACE_PROTOCOL;
      });
  if (iface == device->interfaces.end()) {
    return std::unexpected("Failed to find matching interface!!");
  }
  auto opened = bus.open(*device);
  if (!opened) return std::unexpected("Failed opening device: " + debug_string(opened.error()));
  OpenDevice& dev = **opened;
  if (auto claimed = dev.claim_interface(iface->number); !claimed) {
    return std::unexpected("Failed claiming interface: " + debug_string(claimed.error()));
  }
  // An unknown size is not fatal: the sender then ends each frame with an empty packet.
  const std::optional<std::size_t> max_packet_size = detect_max_packet_size(dev);
  if (max_packet_size) {
    TRACE_DEBUG("Detected max packet size", ("max_packet_size", *max_packet_size));
  } else {
    TRACE_WARN("Unable to detect Max Packet Size!");
  }
  // The queues must keep the device open by themselves, because the device object is destroyed
  // when this function returns.
  auto tx = std::make_unique<UsbWireTx>(dev.bulk_queue(iface->number, BULK_OUT), max_packet_size);
  auto rx = std::make_unique<UsbWireRx>(dev.bulk_queue(iface->number, BULK_IN));

  HostClientOptions options;
  options.subscriber_timeout = std::chrono::nanoseconds(0);
  options.error_path = std::string(standard_icd::ERROR_PATH);
  options.outgoing_depth = OUTGOING_DEPTH;
  options.seq_kind = header::SeqNumKind::Seq4;
  auto [client, side] = HostClient::new_manual_priv(options);
  util::spawn_workers(std::move(side), std::move(tx), std::move(rx));
  // The move is needed because a structured binding is not moved implicitly on return.
  return std::move(client);
}

}  // namespace velloc_rpc::host_client::raw_usb

namespace velloc_rpc::host_client {

std::expected<HostClient, std::string> HostClient::try_new_raw_usb(
    const std::function<bool(const raw_usb::UsbDeviceInfo&)>& select) {
  return raw_usb::open_client(raw_usb::system_bus(), select);
}

}  // namespace velloc_rpc::host_client
