// Device observation and connection lifecycle.
//
// Observed record, per id (one id per distinct DeviceInfo within a run):
//   none / Disconnected / Ignored (time passed) --register_observed--> Observed
//   Observed --mark_connecting--> Connecting --mark_managed--> ManagedConnected
//   Observed or Connecting --mark_disconnected without serial--> Disconnected
//   ManagedConnected --mark_disconnected with serial--> Disconnected
//
// The device record and the connection map change together under the map's write lock, the
// database first: a reader never sees a live client without a committed record, and the end of
// one connection can tell whether the map still holds its client or a newer one.

#include <chrono>

#include "tarnwick/fatal.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/uuid7.h"

namespace tarnwick::state {

namespace {

namespace os = state_types::observed_state;
using state_types::ObservedDevice;

velloc::DateTime utc_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  return velloc::DateTime{secs.count(),
                          static_cast<std::uint32_t>(std::chrono::nanoseconds(now - secs).count())};
}

// Whether a device in this state may be registered (again).
bool may_register(const state_types::ObservedState& state) {
  if (std::holds_alternative<os::Disconnected>(state)) return true;
  if (const auto* ignored = std::get_if<os::Ignored>(&state)) return ignored->until <= utc_now();
  return false;
}

}  // namespace

std::optional<velloc::Uuid> Devices::register_observed(DeviceInfo info) const {
  RegistryTx write(keyspace_);
  std::optional<std::pair<velloc::Uuid, ObservedDevice>> match;
  {
    auto walk = tables_.observed.tx_iter(write.tx());
    while (auto kv = walk.next()) {
      if (kv->second.info == info) {
        match = std::move(kv);
        break;
      }
    }
  }
  velloc::Uuid id;
  if (match) {
    if (!may_register(match->second.state)) return std::nullopt;
    id = match->first;
  } else {
    id = new_uuid_v7();
  }
  tables_.observed.insert(write.tx(), id, ObservedDevice{std::move(info), os::Observed{}});
  std::move(write).commit();
  return id;
}

void Devices::mark_connecting(const velloc::Uuid& observed_id) const {
  RegistryTx write(keyspace_);
  tables_.observed.update(write.tx(), observed_id, [&](ObservedDevice& d) {
    if (!std::holds_alternative<os::Observed>(d.state)) {
      fatal_stop("registry: marking a device connecting",
                 "observed record " + observed_id.to_string() + " is " +
                     std::string(state_types::debug_name(d.state)) + ", not Observed");
    }
    d.state = os::Connecting{};
  });
  std::move(write).commit();
}

void Devices::record_managed(std::uint64_t serial, DeviceInfo info, velloc::Uuid observed_id,
                             std::string name, velloc_rpc::host_client::SchemaReport schema,
                             HostClient client) const {
  {
    RegistryTx write(keyspace_);
    const Serial64 key = Serial64::from_u64(serial);
    std::optional<DeviceState> record = tables_.devices.tx_get(write.tx(), key);
    if (!record) {
      // A new device, or one whose record the table's size limit dropped: made afresh.
      record = DeviceState{
          info, serial, {}, ConnectionState::Connected, {}, state_types::MenuState::Info};
    } else if (record->serial != serial) {
      fatal_stop("registry: marking a device managed",
                 "the record under serial " + std::to_string(serial) + " holds serial " +
                     std::to_string(record->serial));
    }
    // The stored USB strings and menu tab stay; name, schema and state follow this connection.
    record->name = std::move(name);
    record->schema = std::move(schema);
    record->connected = ConnectionState::Connected;
    tables_.devices.insert(write.tx(), key, *record);
    tables_.observed.insert(write.tx(), observed_id,
                            ObservedDevice{std::move(info), os::ManagedConnected{}});
    std::move(write).commit();
  }
  connections_.insert_or_assign(serial, Connection{std::move(client), observed_id});
}

rt::awaitable<void> Devices::mark_managed(std::uint64_t serial, DeviceInfo info,
                                          velloc::Uuid observed_id, std::string name,
                                          velloc_rpc::host_client::SchemaReport schema,
                                          HostClient client) const {
  auto exclusive = co_await connections_lock_.write();
  record_managed(serial, std::move(info), observed_id, std::move(name), std::move(schema),
                 std::move(client));
}

rt::awaitable<bool> Devices::mark_managed_unless_live(std::uint64_t serial, DeviceInfo info,
                                                      velloc::Uuid observed_id, std::string name,
                                                      velloc_rpc::host_client::SchemaReport schema,
                                                      HostClient client) const {
  auto exclusive = co_await connections_lock_.write();
  const auto held = connections_.find(serial);
  if (held != connections_.end() && !held->second.client.is_closed()) co_return false;
  record_managed(serial, std::move(info), observed_id, std::move(name), std::move(schema),
                 std::move(client));
  co_return true;
}

rt::awaitable<void> Devices::mark_disconnected(std::optional<std::uint64_t> serial,
                                               velloc::Uuid observed_id) const {
  auto set_disconnected = [](ObservedDevice& d) { d.state = os::Disconnected{}; };
  if (!serial) {
    RegistryTx write(keyspace_);
    tables_.observed.update(write.tx(), observed_id, set_disconnected);
    std::move(write).commit();
    co_return;
  }
  auto exclusive = co_await connections_lock_.write();
  auto entry = connections_.find(*serial);
  const bool current = entry != connections_.end() && entry->second.observed_id == observed_id;
  {
    RegistryTx write(keyspace_);
    if (current) {
      const Serial64 key = Serial64::from_u64(*serial);
      // A record the table's size limit dropped stays dropped.
      if (std::optional<DeviceState> record = tables_.devices.tx_get(write.tx(), key)) {
        record->connected = ConnectionState::Disconnected;
        tables_.devices.insert(write.tx(), key, *record);
      }
    }
    tables_.observed.update(write.tx(), observed_id, set_disconnected);
    std::move(write).commit();
  }
  if (current) connections_.erase(entry);
}

}  // namespace tarnwick::state
