#include "tarnwick/concierge/bridge_worker.h"

#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "icd/fw.h"
#include "tarnwick/bridging.h"
#include "tarnwick/concierge/trace_target.h"
#include "tarnwick/stopper.h"
#include "trace/trace.h"

namespace tarnwick::concierge {

namespace {

namespace fw = tarnwick_fw_icd::bridging;
using bridging::serial_hex;
using velloc_rpc::host_client::HostClient;
using ClientStop = velloc_rpc::host_client::util::Stopper;

std::set<std::uint64_t> listed_serials(const fw::BridgeTable& table) {
  std::set<std::uint64_t> out;
  for (const fw::SerialBytes& bytes : table.serials) out.insert(fw::serial_of(bytes));
  return out;
}

void log_bridge_disconnect() { TRACE_ERROR("Bridge Disconnect"); }

// Hands one bridged device over once it has proved its serial; otherwise closes its client and
// marks its observed record disconnected. A closed management queue is possible only while the
// service stops, and is a broken invariant.
//
// g++ 12 sees the coroutine frame of this function freed by another operator delete than the one
// that made it, in instrumented builds: a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::awaitable<void> hand_over(std::shared_ptr<state::Devices> registry, ManageSender manage,
                              std::uint64_t bridge_serial, std::uint64_t serial, DeviceInfo info,
                              velloc::Uuid observed_id, HostClient client) {
  const auto reported =
      co_await client.send_resp<tarnwick_fw_icd::GetUniqueIdEndpoint>(velloc::Unit{});
  bool accepted = reported && *reported == serial;
  if (reported && !accepted) {
    TRACE_WARN("Bridged device reports another serial than its bridge lists, dropped",
               ("bridge", serial_hex(bridge_serial)), ("listed", serial_hex(serial)),
               ("reported", serial_hex(*reported)));
  }
  if (accepted) {
    const std::optional<HostClient> live = co_await registry->get_conn(serial);
    if (live && !live->is_closed()) {
      TRACE_WARN("Bridged device has the serial of a device connected otherwise, dropped",
                 ("bridge", serial_hex(bridge_serial)), ("serial", serial_hex(serial)));
      accepted = false;
    }
  }
  if (!accepted) {
    client.close();
    co_await registry->mark_disconnected(std::nullopt, observed_id);
    co_return;
  }
  ManageData data{std::move(info), std::move(client), observed_id, serial};
  const auto sent = co_await manage.send(std::move(data));
  if (!sent) {
    throw std::logic_error("Management queue closed while a bridged device was handed over");
  }
}
#pragma GCC diagnostic pop

}  // namespace

rt::awaitable<std::optional<ClientStop>> add_bridged_device(
    const HostClient& bridge, const std::shared_ptr<state::Devices>& registry,
    const ManageSender& manage, std::uint64_t bridge_serial, std::uint64_t serial) {
  TRACE_INFO(("BRIDGE ADDED => {}:{}", serial_hex(bridge_serial), serial_hex(serial)));
  DeviceInfo info = bridging::bridged_device_info(serial);
  const std::optional<velloc::Uuid> observed_id = co_await registry->register_observed(info);
  if (!observed_id) {
    TRACE_DEBUG("Bridged device already known, not added", ("bridge", serial_hex(bridge_serial)),
                ("serial", serial_hex(serial)));
    co_return std::nullopt;
  }
  auto client = co_await bridging::new_bridge_client(serial, bridge);
  if (!client) {
    co_await registry->mark_disconnected(std::nullopt, *observed_id);
    co_return std::nullopt;
  }
  ClientStop stop = client->stopper();
  stopper::spawn(hand_over(registry, manage, bridge_serial, serial, std::move(info), *observed_id,
                           std::move(*client)));
  co_return stop;
}

rt::awaitable<void> follow_bridge_table(
    velloc_rpc::host_client::MultiSubscription<fw::BridgeTable> table, HostClient bridge,
    std::shared_ptr<state::Devices> registry, ManageSender manage, std::uint64_t bridge_serial) {
  // The devices the last table added or kept, by serial, with the stop signals of their clients:
  // a device whose client has stopped (dropped at its hand-over, refused by management, or ended)
  // is added anew by the next table that lists it and differs from the one before. An identical
  // table changes nothing: a bridge that repeats its table must not add a refused device again
  // and again.
  std::map<std::uint64_t, ClientStop> current;
  std::set<std::uint64_t> listed_before;
  for (;;) {
    const auto message = co_await table.recv();
    if (!message) {
      log_bridge_disconnect();
      co_return;
    }
    std::set<std::uint64_t> listed = listed_serials(*message);
    if (listed == listed_before) continue;
    std::map<std::uint64_t, ClientStop> next;
    for (const std::uint64_t serial : listed) {
      const auto known = current.find(serial);
      if (known != current.end() && !known->second.is_stopped()) {
        next.insert(*known);
        continue;
      }
      std::optional<ClientStop> added =
          co_await add_bridged_device(bridge, registry, manage, bridge_serial, serial);
      if (added) next.emplace(serial, std::move(*added));
    }
    for (const std::uint64_t serial : listed_before) {
      if (listed.contains(serial)) continue;
      TRACE_INFO(("BRIDGE REMOVED => {}:{}", serial_hex(bridge_serial), serial_hex(serial)));
    }
    current = std::move(next);
    listed_before = std::move(listed);
  }
}

rt::awaitable<void> bridge_worker(HostClient bridge, std::shared_ptr<state::Devices> registry,
                                  ManageSender manage, std::uint64_t bridge_serial) {
  auto table = co_await bridge.subscribe_multi<fw::BridgeTableTopic>(bridging::BRIDGE_DEPTH);
  if (!table) {
    log_bridge_disconnect();
    co_return;
  }
  co_await follow_bridge_table(std::move(*table), std::move(bridge), std::move(registry),
                               std::move(manage), bridge_serial);
}

}  // namespace tarnwick::concierge
