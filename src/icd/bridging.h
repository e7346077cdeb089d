#pragma once
// The bridge interface: what a bridge device offers so that the hub can reach the devices behind
// it, which have no link of their own. Every frame of a bridged device travels wrapped in a
// ProxyMessage naming the device by its serial.
//
// The keys come from the paths and these descriptions (field and variant names enter them, type
// names do not), so a bridge's firmware must describe its types exactly so. The names this
// interface chose itself are:
//   - the relay result, RelayResult: "Ok" (nothing) or "Err" carrying a RelayError;
//   - RelayError, one variant "Refused": the bridge could not pass the frame on;
//   - the marker types BridgeToHostTopic and HostToBridgeEndpoint.
// A relay result is encoded as the varint 0 (Ok), or the varint 1 then the varint 0 (Refused).

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "velloc/describe.h"
#include "velloc_rpc/icd.h"

namespace tarnwick_fw_icd::bridging {

// A serial as its 8 bytes, least significant first.
using SerialBytes = std::array<std::uint8_t, 8>;

constexpr SerialBytes serial_bytes(std::uint64_t serial) {
  SerialBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(serial >> (8 * i));
  return out;
}

constexpr std::uint64_t serial_of(const SerialBytes& bytes) {
  std::uint64_t out = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) out = (out << 8) | bytes[i];
  return out;
}

// Every device the bridge reaches right now; a repeated entry counts once.
struct BridgeTable {
  std::vector<SerialBytes> serials;
  friend bool operator==(const BridgeTable&, const BridgeTable&) = default;
};

// One whole frame (header and body) of the bridged device `serial`, in either direction.
struct ProxyMessage {
  SerialBytes serial{};
  std::vector<std::uint8_t> frame;
  friend bool operator==(const ProxyMessage&, const ProxyMessage&) = default;
};

enum class RelayError : std::uint8_t { Refused };

// The bridge's answer to a relayed frame: Ok (index 0) or Err(RelayError) (index 1).
struct RelayResult : std::variant<velloc::Unit, RelayError> {
  using variant::variant;
  bool ok() const { return index() == 0; }
};

}  // namespace tarnwick_fw_icd::bridging

template <>
struct velloc::Describe<tarnwick_fw_icd::bridging::BridgeTable>
    : velloc::Struct<"BridgeTable",
                     velloc::field<"serials", &tarnwick_fw_icd::bridging::BridgeTable::serials>> {};
template <>
struct velloc::Describe<tarnwick_fw_icd::bridging::ProxyMessage>
    : velloc::Struct<"ProxyMessage",
                     velloc::field<"serial", &tarnwick_fw_icd::bridging::ProxyMessage::serial>,
                     velloc::field<"frame", &tarnwick_fw_icd::bridging::ProxyMessage::frame>> {};
template <>
struct velloc::Describe<tarnwick_fw_icd::bridging::RelayError>
    : velloc::UnitEnum<"RelayError", "Refused"> {};
template <>
struct velloc::Describe<tarnwick_fw_icd::bridging::RelayResult>
    : velloc::Enum<"RelayResult", velloc::newtype_variant<"Ok", velloc::Unit>,
                   velloc::newtype_variant<"Err", tarnwick_fw_icd::bridging::RelayError>> {};

namespace tarnwick_fw_icd::bridging {

// The devices the bridge reaches, published whenever the bridge likes (the hub follows changes).
struct BridgeTableTopic : velloc_rpc::Topic<"tarnwick/bridge/table", BridgeTable> {};
// Frames from bridged devices to the hub.
struct BridgeToHostTopic : velloc_rpc::Topic<"tarnwick/bridge/to/host", ProxyMessage> {};
// Frames from the hub to a bridged device; answered once the bridge has taken the frame.
struct HostToBridgeEndpoint
    : velloc_rpc::Endpoint<"tarnwick/host/to/bridge", ProxyMessage, RelayResult> {};

}  // namespace tarnwick_fw_icd::bridging
