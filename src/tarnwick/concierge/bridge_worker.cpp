#include "tarnwick/concierge/bridge_worker.h"

#include "trace/trace.h"

namespace tarnwick::concierge::bridge_detail {

namespace {
constexpr std::string_view TRACE_TARGET = "tarnwick::concierge";
using bridging::serial_hex;
}  // namespace

std::set<std::uint64_t> listed_serials(const tarnwick_fw_icd::bridging::BridgeTable& table) {
  std::set<std::uint64_t> out;
  for (const auto& bytes : table.serials) out.insert(tarnwick_fw_icd::bridging::serial_of(bytes));
  return out;
}

void log_added(std::uint64_t bridge, std::uint64_t serial) {
  TRACE_INFO(("BRIDGE ADDED => {}:{}", serial_hex(bridge), serial_hex(serial)));
}

void log_removed(std::uint64_t bridge, std::uint64_t serial) {
  TRACE_INFO(("BRIDGE REMOVED => {}:{}", serial_hex(bridge), serial_hex(serial)));
}

void log_refused(std::uint64_t bridge, std::uint64_t serial) {
  TRACE_DEBUG("Bridged device already known, not added", ("bridge", serial_hex(bridge)),
              ("serial", serial_hex(serial)));
}

void log_wrong_serial(std::uint64_t bridge, std::uint64_t listed, std::uint64_t reported) {
  TRACE_WARN("Bridged device reports another serial than its bridge lists, dropped",
             ("bridge", serial_hex(bridge)), ("listed", serial_hex(listed)),
             ("reported", serial_hex(reported)));
}

void log_connection_taken(std::uint64_t bridge, std::uint64_t serial) {
  TRACE_WARN("Bridged device has the serial of a device connected otherwise, dropped",
             ("bridge", serial_hex(bridge)), ("serial", serial_hex(serial)));
}

void log_bridge_disconnect() { TRACE_ERROR("Bridge Disconnect"); }

}  // namespace tarnwick::concierge::bridge_detail
