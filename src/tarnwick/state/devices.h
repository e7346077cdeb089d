#pragma once
// tarnwick::state::Devices: the registry that every task and the terminal UI share. It keeps every
// device the service has seen, its history (log lines, topic messages both ways, endpoint
// exchanges), the service's own trace records and the certificate authority in one database, and
// the live connection of every managed device.
//
//   std::shared_ptr<Devices> devices = Devices::open(data_dir / "db", limits, bridges);
//   co_await devices->record_log(serial, LogEntry::create(line));
//   auto lines = devices->most_recent_logs(Serial64::from_u64(serial), 20);
//
// Every database write is one write transaction, committed before the operation completes, except
// endpoint exchanges, committed before the operation completes but together with those that other
// requests record at the same time, by the history's own thread (see GroupCommit), and trace
// records: they queue and are committed in batches by the trace store's own thread, which gives
// way to the history's writes and drops (and counts) trace records when it falls behind (see
// TraceStore); the reader of the tracing table here gives that queue a moment to be stored first.
// The writes that tasks make (history rows, device lifecycle) are awaited: while the database
// halts its writes (its write buffer or journals over budget: a failing disk can make that last)
// the task pauses holding no thread (commit_from_task), so the APIs' reads and the stop go on.
// Every other query reads a snapshot of its own and takes no lock. A database failure, and a
// stored record that does not decode, stop the process.
//
// Locks, in the order they are taken: a serial's lifecycle lock (SerialLocks), then either the
// database's write transaction or the connection map's asynchronous read-write lock, never both at
// once. The lifecycle lock is held by an operation that reads or changes a serial's place in the
// connection map (mark_managed, mark_managed_unless_live, mark_disconnected with a serial) from
// its look at the map through its commit to its change of the map: one such operation per serial
// at a time, so that what it read of the map still holds when it changes it, whatever the
// database makes it wait; other serials' operations go on beside it. The map's lock is held only
// to read or change the map, never across a commit or any other wait, so get_conn never waits on
// the database. No operation suspends while it holds the write transaction, and none raises a
// span or event while holding it (storing a trace record takes that transaction: see
// RegistryTx). The history's queue lock (GroupCommit) is held with no other lock. The checked
// device list's memo (PassedTails) is shared through an atomic pointer: no lock of ours.
//
// The database is committed before the map changes: a reader never finds a live client without
// its committed record, and may find a record Connected whose client is not in the map yet, or
// the client still there a moment after its record says Disconnected. Since a serial's
// operations take turns, a disconnect that races the serial's next connection either ends
// (record and map) before that connection is recorded, or finds the map holding the newer client
// and leaves record and client alone; a connection's end is told from another of the same serial
// by its observation id, which no other connection holds until this one's end has been recorded
// (register_observed hands an id out again only once it is Disconnected).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "rt/awaitable.h"
#include "rt/rw_lock.h"
#include "tarnwick/config/service_config.h"
#include "tarnwick/device_info.h"
#include "tarnwick/log_entry.h"
#include "tarnwick/state/access_table.h"
#include "tarnwick/state/group_commit.h"
#include "tarnwick/state/serial_locks.h"
#include "tarnwick/state/state_types.h"
#include "tarnwick/state/trace_store.h"
#include "tarnwick/tls/tls.h"
#include "tarnwick/tracing/record.h"
#include "velloc/uuid.h"
#include "velloc_rpc/host_client/host_client.h"

namespace tarnwick::state {

using state_types::DeviceHead;
using state_types::DeviceState;
using state_types::EndpointKey;
using state_types::LogKey;
using state_types::Serial64;
using state_types::TopicKey;
using velloc_rpc::host_client::HostClient;

// A point in time given as milliseconds since the Unix epoch.
struct UnixMsTs {
  std::uint64_t ms = 0;
};
// Where an anchored log query starts: a log id, or an instant.
using LogAnchor = std::variant<velloc::Uuid, UnixMsTs>;

enum class Direction : std::uint8_t { Before = 0, After = 1 };

// The latest instant the time field of an id can hold.
inline constexpr std::uint64_t MAX_ID_MS = (std::uint64_t{1} << 48) - 1;

// The 16 bytes that stand for the anchor in the id position of a LogKey. An instant becomes its
// 48 bits big-endian and 10 zero bytes, which sorts below every id of that millisecond; instants
// past MAX_ID_MS stand for MAX_ID_MS.
velloc::Uuid anchor_bound(const LogAnchor& anchor);

class Devices {
  struct Private {};

 public:
  // Segment files the database keeps open at most, and descriptors per file for reads at once.
  static constexpr std::size_t MAX_OPEN_SEGMENTS = 900;
  static constexpr std::size_t DESCRIPTORS_PER_SEGMENT = 4;
  static constexpr std::size_t MAX_DATABASE_DESCRIPTORS =
      MAX_OPEN_SEGMENTS * DESCRIPTORS_PER_SEGMENT;

  // Opens (or creates) the database in `path`, opens the tables with their limits, checks the
  // stored table schemas against this build's and clears what a previous run left: no observed
  // device remains and no device is marked connected. A changed or removed table prints its report
  // and "ERROR: Differences" on standard output and stops the process ("Mismatch"); every other
  // failure stops it too.
  static std::shared_ptr<Devices> open(const std::filesystem::path& path,
                                       const config::StorageLimits& limits,
                                       config::BridgePolicy bridges);

  Devices(Private, config::BridgePolicy bridges, AccessTable tables,
          tundle::tx::keyspace::TransactionalKeyspace keyspace);

  const config::BridgePolicy& allowed_bridges() const { return allowed_bridges_; }
  const AccessTable& tables() const { return tables_; }
  const tundle::tx::keyspace::TransactionalKeyspace& keyspace() const { return keyspace_; }

  // ---- history writers: one row each, stored before the call completes ----

  // A line the device sent on its logging topic, under LogKey(serial, entry.id).
  rt::awaitable<void> record_log(std::uint64_t serial, LogEntry entry) const;
  // A message the device published on a host-bound topic, under TopicKey(serial, path, key, id).
  rt::awaitable<void> record_topic_out(std::uint64_t serial, const velloc::Uuid& id,
                                       const velloc_rpc::host_client::TopicReport& topic,
                                       Bytes body) const;
  // A message sent to a device-bound topic; same key, table "topics_in".
  rt::awaitable<void> record_topic_in(std::uint64_t serial, const velloc::Uuid& id,
                                      const velloc_rpc::host_client::TopicReport& topic,
                                      Bytes body) const;
  // One body of an endpoint exchange; the rows of one exchange share pair_id, and each row gets a
  // fresh msg_id of its own. Completes once the row is committed, in a write transaction it may
  // share with rows other requests record at the same time (GroupCommit).
  rt::awaitable<void> record_endpoint(std::uint64_t serial, const velloc::Uuid& pair_id,
                                      std::string path, velloc_schema::key::Key key,
                                      std::uint32_t seq_no, Bytes body) const;
  // Whether the trace store takes a record now: false while it has fallen behind and drops its
  // records (the one asked for is counted as dropped), so that a caller builds none.
  bool admit_trace() const { return traces_->admit(); }
  // One trace record under `id`, queued for the trace store, or dropped and counted when the store
  // has fallen behind (see TraceStore); it never waits. Raises no span or event. Called from a
  // thread that holds the registry's write transaction, it stops the process with an explanation:
  // the store's commits take that transaction.
  void record_trace(const velloc::Uuid& id, const tracing::TracingEventBorrowed& record) const;
  // Returns once every trace record queued before the call is stored.
  void flush_traces() const;
  // For a process about to end: as flush_traces, but waits at most `timeout`, and not at all where
  // the wait could never end (see TraceStore::flush_until).
  void flush_traces_before_exit(std::chrono::milliseconds timeout) const;

  // The CA of this database: the newest stored one when it still serves, else a new one stored
  // under a fresh id (an unusable record stays, unused). One write transaction, so two callers
  // cannot both make a CA.
  tls::CertificateAuthority check_create_certs() const;

  // ---- queries: each reads one snapshot; a count of 0 reads nothing ----

  // Every device record, by ascending serial.
  std::vector<std::pair<Serial64, DeviceState>> all_devices() const;
  // Every device record's head (name, connection state and what comes before them), by ascending
  // serial: the schema reports are not decoded. With the tail Unread (the terminal UI) a record
  // whose schema report is damaged still lists; Checked (the APIs) reads past each report and
  // menu state with every check decoding makes, so a damaged record stops the process as
  // all_devices does, and the list is the one all_devices would give; a report and menu state
  // that passed those checks before, under the same serial and byte for byte, are not read again
  // (see accessor::PassedTails).
  std::vector<std::pair<Serial64, DeviceHead>> device_list(
      accessor::Tail tail = accessor::Tail::Unread) const;
  std::optional<DeviceState> get_device(Serial64 serial) const;
  // As get_device, for the API handlers: a record that storage cannot read (a damaged block) is
  // an error for the client, not a stop of the service.
  std::expected<std::optional<DeviceState>, accessor::Unreadable> try_get_device(
      Serial64 serial) const;
  // The device's newest log lines, newest first.
  std::vector<std::pair<LogKey, std::string>> most_recent_logs(Serial64 serial,
                                                               std::size_t count) const;
  // Before: the lines strictly older than the anchor, newest first. After: the lines strictly
  // newer, oldest first. A line whose id is the anchor is in neither.
  std::vector<std::pair<LogKey, std::string>> anchored_logs(Serial64 serial,
                                                            const LogAnchor& anchor,
                                                            Direction direction,
                                                            std::size_t count) const;
  // The newest messages the device published under exactly this path and schema key, newest
  // first, as the stored bodies.
  std::vector<std::pair<TopicKey, Bytes>> most_recent_topics_out_by_path_key(
      Serial64 serial, std::string path, velloc_schema::key::Key key, std::size_t count) const;
  // The last `count` rows of the device in one of the tables topics, topics_in or endpoints, in
  // descending key order (so grouped by path, not newest across all paths).
  template <class K>
  std::vector<std::pair<K, Bytes>> most_recent_history(const accessor::Accessor<K, Bytes>& table,
                                                       Serial64 serial, std::size_t count) const;
  // The newest trace events, newest first; records of other kinds are passed over. The queued
  // records are given up to TRACE_READ_WAIT to be stored first, no longer: the terminal UI reads
  // this every frame, and while devices flood the history the store only gets the gaps they
  // leave. Call flush_traces() first to see every record queued before the call.
  std::vector<std::pair<velloc::Uuid, tracing::TraceEvent>> most_recent_traces(
      std::size_t count) const;
  static constexpr std::chrono::milliseconds TRACE_READ_WAIT{10};
  // A copy of the device's live client; none when it is not connected.
  rt::awaitable<std::optional<HostClient>> get_conn(std::uint64_t serial) const;

  // ---- device lifecycle ----

  // A found device: its observation id when it may be managed (new, disconnected, or ignored
  // until a time now past), none when it is already observed, being set up, managed, or ignored.
  rt::awaitable<std::optional<velloc::Uuid>> register_observed(DeviceInfo info) const;
  // Setup begins; the observed record must be in state Observed.
  rt::awaitable<void> mark_connecting(const velloc::Uuid& observed_id) const;
  // Setup done: the device record is written (or created with `name` and `schema`) as connected,
  // the observed record becomes ManagedConnected, then `client` becomes the serial's live client.
  // This and the two below wait for the database without holding the connection map: another
  // device's get_conn goes on while they wait.
  rt::awaitable<void> mark_managed(std::uint64_t serial, DeviceInfo info, velloc::Uuid observed_id,
                                   std::string name, velloc_rpc::host_client::SchemaReport schema,
                                   HostClient client) const;
  // As mark_managed, unless another connection of `serial` is live (held and not closed): then
  // nothing is written and false comes back. Checked under the serial's lifecycle lock, which
  // every install of a client of that serial holds, so no connection that becomes live meanwhile
  // is taken over.
  rt::awaitable<bool> mark_managed_unless_live(std::uint64_t serial, DeviceInfo info,
                                               velloc::Uuid observed_id, std::string name,
                                               velloc_rpc::host_client::SchemaReport schema,
                                               HostClient client) const;
  // A connection ended (with its serial) or a setup failed (without one). The observed record
  // becomes Disconnected. With a serial, the device record is marked disconnected and the live
  // client removed only while the map still holds this connection's client: the end of an old
  // connection leaves a newer one of the same serial alone.
  rt::awaitable<void> mark_disconnected(std::optional<std::uint64_t> serial,
                                        velloc::Uuid observed_id) const;

 private:
  struct Connection {
    HostClient client;
    velloc::Uuid observed_id;  // tells this connection from another of the same serial
  };

  // mark_managed's writes, made while the caller holds the serial's lifecycle lock.
  rt::awaitable<void> record_managed(std::uint64_t serial, DeviceInfo info,
                                     velloc::Uuid observed_id, std::string name,
                                     velloc_rpc::host_client::SchemaReport schema) const;
  // The serial's entry of the connection map as it is now, and its change: each holds the map's
  // lock for the look or the change alone. (Coroutines: g++ 12 may destroy a temporary passed to
  // one twice, so none takes a Connection made for the call.)
  rt::awaitable<std::optional<Connection>> connection(std::uint64_t serial) const;
  rt::awaitable<void> hold_connection(std::uint64_t serial, HostClient client,
                                      velloc::Uuid observed_id) const;
  rt::awaitable<void> drop_connection(std::uint64_t serial) const;
  void check_table_schemas() const;
  void reset_connection_state() const;

  config::BridgePolicy allowed_bridges_;
  AccessTable tables_;
  tundle::tx::keyspace::TransactionalKeyspace keyspace_;
  mutable SerialLocks lifecycle_;  // taken before the two below
  mutable rt::RwLock connections_lock_;
  mutable std::unordered_map<std::uint64_t, Connection> connections_;
  std::unique_ptr<GroupCommit> history_;  // the endpoint exchanges' commits
  // What device_list(Checked) read past last: shared by the APIs' requests on every thread.
  mutable accessor::PassedTails<DeviceHead> passed_tails_;
  // Last: destroyed first, storing what is still queued while the keyspace is open.
  std::unique_ptr<TraceStore> traces_;
};

template <class K>
std::vector<std::pair<K, Bytes>> Devices::most_recent_history(
    const accessor::Accessor<K, Bytes>& table, Serial64 serial, std::size_t count) const {
  if (count == 0) return {};
  const std::string_view prefix(reinterpret_cast<const char*>(serial.bytes.data()),
                                serial.bytes.size());
  return table.iter_prefix(keyspace_.read_tx(), prefix).take_back(count);
}

}  // namespace tarnwick::state
