#pragma once
// Keys and records of the registry's tables. Every key and value is one velloc value of these
// types; their schema trees (names included) are stored and compared at every start, so a change
// here is a change of the stored format.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tarnwick/device_info.h"
#include "velloc/datetime.h"
#include "velloc/describe.h"
#include "velloc/uuid.h"
#include "velloc_rpc/host_client/schema_report.h"
#include "velloc_schema/key.h"

namespace tarnwick {

// Whether a device has a live connection. The UI shows the variant names.
enum class ConnectionState : std::uint8_t { Disconnected = 0, Connected = 1 };

// "Disconnected" or "Connected".
std::string_view debug_name(ConnectionState s) noexcept;

}  // namespace tarnwick

namespace tarnwick::state::state_types {

// A device serial as it leads every per-device key: the u64 in big-endian order, so that keys sort
// by serial and all rows of one device are one contiguous range.
struct Serial64 {
  std::array<std::uint8_t, 8> bytes{};

  static constexpr Serial64 from_u64(std::uint64_t serial) {
    Serial64 s;
    for (int i = 7; i >= 0; --i, serial >>= 8) s.bytes[i] = static_cast<std::uint8_t>(serial);
    return s;
  }
  constexpr std::uint64_t to_u64() const {
    std::uint64_t serial = 0;
    for (std::uint8_t b : bytes) serial = serial << 8 | b;
    return serial;
  }
  friend constexpr bool operator==(const Serial64&, const Serial64&) = default;
  friend constexpr auto operator<=>(const Serial64&, const Serial64&) = default;
};

// Key of the "logs" table: one device's lines sort by id, that is by time.
struct LogKey {
  Serial64 serial;
  velloc::Uuid id;
  friend bool operator==(const LogKey&, const LogKey&) = default;
};

// Key of the "topics" and "topics_in" tables. The path is length-prefixed, so the prefix of one
// path never matches the rows of a longer path that starts with it.
struct TopicKey {
  Serial64 serial;
  std::string path;
  velloc_schema::key::Key key;
  velloc::Uuid id;
  friend bool operator==(const TopicKey&, const TopicKey&) = default;
};

// Key of the "endpoints" table: the rows of one exchange share pair_id; msg_id tells them apart.
struct EndpointKey {
  Serial64 serial;
  std::string path;
  velloc::Uuid pair_id;
  velloc_schema::key::Key key;
  std::uint32_t seq_no = 0;
  velloc::Uuid msg_id;
  friend bool operator==(const EndpointKey&, const EndpointKey&) = default;
};

// The device view tab the terminal UI shows for a device.
enum class MenuState : std::uint8_t { Info, Logs, Endpoints, Topics, History, Tracing };

// The stored record of one device, keyed by its Serial64.
struct DeviceState {
  DeviceInfo info;
  std::uint64_t serial = 0;
  std::string name;
  ConnectionState connected = ConnectionState::Disconnected;
  velloc_rpc::host_client::SchemaReport schema;
  MenuState menu_state = MenuState::Info;
  friend bool operator==(const DeviceState&, const DeviceState&) = default;
};

// The head of a stored DeviceState: its fields up to the connection state, in the record's order.
// A device record's bytes decode into it without the schema report after them: what the device
// list shows (name, connection state) costs no schema decoding.
struct DeviceHead {
  DeviceInfo info;
  std::uint64_t serial = 0;
  std::string name;
  ConnectionState connected = ConnectionState::Disconnected;
  friend bool operator==(const DeviceHead&, const DeviceHead&) = default;

  // Reads past what follows the head in a stored DeviceState (the schema report and the menu
  // state), building nothing: it fails where decoding the whole record would, with the same error.
  static bool skip_tail(velloc::Reader& r);
};

namespace observed_state {
struct Disconnected {
  friend bool operator==(Disconnected, Disconnected) = default;
};
struct Observed {
  friend bool operator==(Observed, Observed) = default;
};
// Refused until the given time has passed.
struct Ignored {
  velloc::DateTime until;
  friend bool operator==(const Ignored&, const Ignored&) = default;
};
struct Connecting {
  friend bool operator==(Connecting, Connecting) = default;
};
struct ManagedConnected {
  friend bool operator==(ManagedConnected, ManagedConnected) = default;
};
}  // namespace observed_state

// Where a found device stands in its setup; the variant index is the stored index.
struct ObservedState
    : std::variant<observed_state::Disconnected, observed_state::Observed, observed_state::Ignored,
                   observed_state::Connecting, observed_state::ManagedConnected> {
  using variant::variant;
  const variant& as_variant() const { return *this; }
  friend bool operator==(const ObservedState& a, const ObservedState& b) {
    return a.as_variant() == b.as_variant();
  }
};

// "Disconnected", "Observed", "Ignored", "Connecting" or "ManagedConnected".
std::string_view debug_name(const ObservedState& s) noexcept;

// A device as a transport found it, keyed by the id its registration returned.
struct ObservedDevice {
  DeviceInfo info;
  ObservedState state;
  friend bool operator==(const ObservedDevice&, const ObservedDevice&) = default;
};

// The certificate authority: both texts in PEM, the key in PKCS#8.
struct Certificates {
  std::string ca_cert;
  std::string cert_key;
  friend bool operator==(const Certificates&, const Certificates&) = default;
};

}  // namespace tarnwick::state::state_types

template <>
struct velloc::Describe<tarnwick::ConnectionState>
    : velloc::UnitEnum<"ConnectionState", "Disconnected", "Connected"> {};

template <>
struct velloc::Describe<tarnwick::state::state_types::Serial64>
    : velloc::Newtype<"Serial64", &tarnwick::state::state_types::Serial64::bytes> {};

template <>
struct velloc::Describe<tarnwick::state::state_types::LogKey>
    : velloc::Struct<"LogKey",
                     velloc::field<"serial", &tarnwick::state::state_types::LogKey::serial>,
                     velloc::field<"id", &tarnwick::state::state_types::LogKey::id>> {};

template <>
struct velloc::Describe<tarnwick::state::state_types::TopicKey>
    : velloc::Struct<"TopicKey",
                     velloc::field<"serial", &tarnwick::state::state_types::TopicKey::serial>,
                     velloc::field<"path", &tarnwick::state::state_types::TopicKey::path>,
                     velloc::field<"key", &tarnwick::state::state_types::TopicKey::key>,
                     velloc::field<"id", &tarnwick::state::state_types::TopicKey::id>> {};

template <>
struct velloc::Describe<tarnwick::state::state_types::EndpointKey>
    : velloc::Struct<"EndpointKey",
                     velloc::field<"serial", &tarnwick::state::state_types::EndpointKey::serial>,
                     velloc::field<"path", &tarnwick::state::state_types::EndpointKey::path>,
                     velloc::field<"pair_id", &tarnwick::state::state_types::EndpointKey::pair_id>,
                     velloc::field<"key", &tarnwick::state::state_types::EndpointKey::key>,
                     velloc::field<"seq_no", &tarnwick::state::state_types::EndpointKey::seq_no>,
                     velloc::field<"msg_id", &tarnwick::state::state_types::EndpointKey::msg_id>> {
};

template <>
struct velloc::Describe<tarnwick::state::state_types::MenuState>
    : velloc::UnitEnum<"MenuState", "Info", "Logs", "Endpoints", "Topics", "History", "Tracing"> {};

template <>
struct velloc::Describe<tarnwick::state::state_types::DeviceState>
    : velloc::Struct<
          "DeviceState", velloc::field<"info", &tarnwick::state::state_types::DeviceState::info>,
          velloc::field<"serial", &tarnwick::state::state_types::DeviceState::serial>,
          velloc::field<"name", &tarnwick::state::state_types::DeviceState::name>,
          velloc::field<"connected", &tarnwick::state::state_types::DeviceState::connected>,
          velloc::field<"schema", &tarnwick::state::state_types::DeviceState::schema>,
          velloc::field<"menu_state", &tarnwick::state::state_types::DeviceState::menu_state>> {};

template <>
struct velloc::Describe<tarnwick::state::state_types::DeviceHead>
    : velloc::Struct<
          "DeviceHead", velloc::field<"info", &tarnwick::state::state_types::DeviceHead::info>,
          velloc::field<"serial", &tarnwick::state::state_types::DeviceHead::serial>,
          velloc::field<"name", &tarnwick::state::state_types::DeviceHead::name>,
          velloc::field<"connected", &tarnwick::state::state_types::DeviceHead::connected>> {};

template <>
struct velloc::Describe<tarnwick::state::state_types::observed_state::Ignored>
    : velloc::Struct<
          "Ignored",
          velloc::field<"until", &tarnwick::state::state_types::observed_state::Ignored::until>> {};

template <>
struct velloc::Describe<tarnwick::state::state_types::ObservedState>
    : velloc::Enum<
          "ObservedState",
          velloc::unit_variant<"Disconnected",
                               tarnwick::state::state_types::observed_state::Disconnected>,
          velloc::unit_variant<"Observed", tarnwick::state::state_types::observed_state::Observed>,
          velloc::struct_variant<"Ignored", tarnwick::state::state_types::observed_state::Ignored>,
          velloc::unit_variant<"Connecting",
                               tarnwick::state::state_types::observed_state::Connecting>,
          velloc::unit_variant<"ManagedConnected",
                               tarnwick::state::state_types::observed_state::ManagedConnected>> {};

template <>
struct velloc::Describe<tarnwick::state::state_types::ObservedDevice>
    : velloc::Struct<"ObservedDevice",
                     velloc::field<"info", &tarnwick::state::state_types::ObservedDevice::info>,
                     velloc::field<"state", &tarnwick::state::state_types::ObservedDevice::state>> {
};

template <>
struct velloc::Describe<tarnwick::state::state_types::Certificates>
    : velloc::Struct<
          "Certificates",
          velloc::field<"ca_cert", &tarnwick::state::state_types::Certificates::ca_cert>,
          velloc::field<"cert_key", &tarnwick::state::state_types::Certificates::cert_key>> {};
