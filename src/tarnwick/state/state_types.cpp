/*
 * Gives the display names of the connection and setup states, and reads past the tail of a device
 * record.
 */
#include "tarnwick/state/state_types.h"

#include <array>

namespace tarnwick {

std::string_view debug_name(ConnectionState s) noexcept {
  return s == ConnectionState::Connected ? "Connected" : "Disconnected";
}

}  // namespace tarnwick

namespace tarnwick::state::state_types {

bool DeviceHead::skip_tail(velloc::Reader& r) {
  // Decoded only to move the reader on and to check the value, then dropped.
  MenuState menu = MenuState::Info;
  return velloc_rpc::host_client::skip_schema_report(r) &&
         velloc::Describe<MenuState>::decode(r, menu);
}

std::string_view debug_name(const ObservedState& s) noexcept {
  // In the order of the variant's alternatives: Ignored, the third, has index 2.
  static constexpr std::array<std::string_view, 5> NAMES{"Disconnected", "Observed", "Ignored",
                                                         "Connecting", "ManagedConnected"};
  return NAMES[s.index()];
}

}  // namespace tarnwick::state::state_types
