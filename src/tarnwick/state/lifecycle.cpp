// Device observation and connection lifecycle.
//
// Observed record, per id (one id per distinct DeviceInfo within a run):
//   none / Disconnected / Ignored (time passed) --register_observed--> Observed
//   Observed --mark_connecting--> Connecting --mark_managed--> ManagedConnected
//   Observed or Connecting --mark_disconnected without serial--> Disconnected
//   ManagedConnected --mark_disconnected with serial--> Disconnected
//
// The device record and the connection map change under the serial's lifecycle lock, the database
// first, the map's own lock held for the map's change alone (the order and the races it settles
// are written on Devices): a reader never sees a live client without a committed record, the end
// of one connection can tell whether the map still holds its client or a newer one, and a device
// whose commit waits on the database holds up no other device's look at the map.

#include <chrono>

#include "tarnwick/fatal.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/uuid7.h"

namespace tarnwick::state {

namespace {

namespace os = state_types::observed_state;
using state_types::ObservedDevice;
using tundle::tx::write::single_writer::WriteTransaction;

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

// Each write is made from a task (commit_from_task): not a coroutine where it can be helped, so
// that the arguments live in the write's own frame.
rt::awaitable<std::optional<velloc::Uuid>> Devices::register_observed(DeviceInfo info) const {
  return commit_from_task(
      keyspace_,
      [this, info = std::move(info)](WriteTransaction& tx) -> std::optional<velloc::Uuid> {
        std::optional<std::pair<velloc::Uuid, ObservedDevice>> match;
        {
          auto walk = tables_.observed.tx_iter(tx);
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
        tables_.observed.insert(tx, id, ObservedDevice{info, os::Observed{}});
        return id;
      });
}

rt::awaitable<void> Devices::mark_connecting(const velloc::Uuid& observed_id) const {
  return commit_from_task(keyspace_, [this, observed_id](WriteTransaction& tx) {
    tables_.observed.update(tx, observed_id, [&](ObservedDevice& d) {
      if (!std::holds_alternative<os::Observed>(d.state)) {
        fatal_stop("registry: marking a device connecting",
                   "observed record " + observed_id.to_string() + " is " +
                       std::string(state_types::debug_name(d.state)) + ", not Observed");
      }
      d.state = os::Connecting{};
    });
  });
}

rt::awaitable<void> Devices::record_managed(std::uint64_t serial, DeviceInfo info,
                                            velloc::Uuid observed_id, std::string name,
                                            velloc_rpc::host_client::SchemaReport schema) const {
  return commit_from_task(
      keyspace_, [this, serial, info = std::move(info), observed_id, name = std::move(name),
                  schema = std::move(schema)](WriteTransaction& tx) mutable {
        const Serial64 key = Serial64::from_u64(serial);
        std::optional<DeviceState> record = tables_.devices.tx_get(tx, key);
        if (!record) {
          // A new device, or one whose record the table's size limit dropped: made afresh.
          record = DeviceState{
              info, serial, {}, ConnectionState::Connected, {}, state_types::MenuState::Info};
        } else if (record->serial != serial) {
          fatal_stop("registry: marking a device managed",
                     "the record under serial " + std::to_string(serial) + " holds serial " +
                         std::to_string(record->serial));
        }
        // The stored USB strings and menu tab stay; name, schema and state follow this
        // connection.
        record->name = std::move(name);
        record->schema = std::move(schema);
        record->connected = ConnectionState::Connected;
        tables_.devices.insert(tx, key, *record);
        tables_.observed.insert(tx, observed_id,
                                ObservedDevice{std::move(info), os::ManagedConnected{}});
      });
}

rt::awaitable<void> Devices::mark_managed(std::uint64_t serial, DeviceInfo info,
                                          velloc::Uuid observed_id, std::string name,
                                          velloc_rpc::host_client::SchemaReport schema,
                                          HostClient client) const {
  auto turn = co_await lifecycle_.lock(serial);
  co_await record_managed(serial, std::move(info), observed_id, std::move(name), std::move(schema));
  co_await hold_connection(serial, std::move(client), observed_id);
}

rt::awaitable<bool> Devices::mark_managed_unless_live(std::uint64_t serial, DeviceInfo info,
                                                      velloc::Uuid observed_id, std::string name,
                                                      velloc_rpc::host_client::SchemaReport schema,
                                                      HostClient client) const {
  auto turn = co_await lifecycle_.lock(serial);
  const std::optional<Connection> held = co_await connection(serial);
  if (held && !held->client.is_closed()) co_return false;
  co_await record_managed(serial, std::move(info), observed_id, std::move(name), std::move(schema));
  co_await hold_connection(serial, std::move(client), observed_id);
  co_return true;
}

rt::awaitable<void> Devices::mark_disconnected(std::optional<std::uint64_t> serial,
                                               velloc::Uuid observed_id) const {
  auto set_disconnected = [](ObservedDevice& d) { d.state = os::Disconnected{}; };
  if (!serial) {
    auto fill = [&](WriteTransaction& tx) {
      tables_.observed.update(tx, observed_id, set_disconnected);
    };
    co_await commit_from_task(keyspace_, std::move(fill));
    co_return;
  }
  auto turn = co_await lifecycle_.lock(*serial);
  const std::optional<Connection> held = co_await connection(*serial);
  const bool current = held && held->observed_id == observed_id;
  auto fill = [&](WriteTransaction& tx) {
    if (current) {
      const Serial64 key = Serial64::from_u64(*serial);
      // A record the table's size limit dropped stays dropped.
      if (std::optional<DeviceState> record = tables_.devices.tx_get(tx, key)) {
        record->connected = ConnectionState::Disconnected;
        tables_.devices.insert(tx, key, *record);
      }
    }
    tables_.observed.update(tx, observed_id, set_disconnected);
  };
  co_await commit_from_task(keyspace_, std::move(fill));
  // Still this connection's entry (the serial's turn is held). Calls and streams that took the
  // client before keep their copy, which answers them as the ended connection does.
  if (current) co_await drop_connection(*serial);
}

rt::awaitable<std::optional<Devices::Connection>> Devices::connection(std::uint64_t serial) const {
  auto shared = co_await connections_lock_.read();
  const auto it = connections_.find(serial);
  if (it == connections_.end()) co_return std::nullopt;
  co_return it->second;
}

rt::awaitable<void> Devices::hold_connection(std::uint64_t serial, HostClient client,
                                             velloc::Uuid observed_id) const {
  auto exclusive = co_await connections_lock_.write();
  connections_.insert_or_assign(serial, Connection{std::move(client), observed_id});
}

rt::awaitable<void> Devices::drop_connection(std::uint64_t serial) const {
  auto exclusive = co_await connections_lock_.write();
  connections_.erase(serial);
}

}  // namespace tarnwick::state
