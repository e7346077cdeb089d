#include "tarnwick/state/devices.h"

#include <cerrno>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "tarnwick/data_dir.h"
#include "tarnwick/fatal.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/trace_target.h"
#include "tarnwick/state/uuid7.h"
#include "trace/trace.h"
#include "velloc/ser.h"

namespace tarnwick::state {

namespace {

using tundle::tx::keyspace::TransactionalKeyspace;

// A memtable rotation syncs the whole journal written since the last sync, under the journal's
// writer lock and the transaction lock: unsynced, a journal behind a full 16 MiB memtable took
// 30-55 ms to sync, and every registry commit waited for it. Synced in the background every
// JOURNAL_SYNC_MS, a rotation finds a few milliseconds' work left; the background sync itself
// holds the writer only to write out its buffer.
constexpr std::uint16_t JOURNAL_SYNC_MS = 100;

tundle::config::Config keyspace_config(const std::filesystem::path& path) {
  const std::uint64_t workers = tundle::config::Config::default_worker_count();
  tundle::config::Config config(path);
  config.block_cache_bytes(16 * 1024 * 1024)
      .max_open_files(Devices::MAX_OPEN_SEGMENTS, Devices::DESCRIPTORS_PER_SEGMENT)
      .max_journaling_size(512ull * 1024 * 1024)
      .max_write_buffer_size(64ull * 1024 * 1024)
      .flush_workers(workers)
      .compaction_workers(workers)
      .fsync_ms(JOURNAL_SYNC_MS)
      .manual_journal_persist(false)
      .clean_path_on_drop(false);
  return config;
}

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One row of a history table, from a task; `span`, the writer's own, closes once the row is
// stored. Not a coroutine: the row and the span live in the write's own frame.
template <class K, class V>
rt::awaitable<void> insert_from_task(const TransactionalKeyspace& keyspace,
                                     const accessor::Accessor<K, V>& table, K key, V value,
                                     trace::Span span) {
  return commit_from_task(
      keyspace, [&table, key = std::move(key), value = std::move(value),
                 span = std::move(span)](tundle::tx::write::single_writer::WriteTransaction& tx) {
        table.insert(tx, key, value);
      });
}

// A thread's buffer for encoding trace records, key and value back to back, which the trace store
// copies from: kept between records, so storing one allocates nothing once it has grown. A record
// raised while one is being encoded (by a value's formatter) gets a buffer of its own.
class TraceScratch {
 public:
  TraceScratch() : buffer_(in_use_ ? own_ : kept_), took_kept_(!in_use_) {
    in_use_ = true;
    buffer_.clear();
  }
  TraceScratch(const TraceScratch&) = delete;
  TraceScratch& operator=(const TraceScratch&) = delete;
  ~TraceScratch() {
    if (!took_kept_) return;
    in_use_ = false;
    if (kept_.capacity() > KEPT_BYTES) kept_ = {};
  }
  std::vector<std::uint8_t>& buffer() { return buffer_; }

 private:
  static constexpr std::size_t KEPT_BYTES = 64 * 1024;
  static thread_local inline std::vector<std::uint8_t> kept_;
  static thread_local inline bool in_use_ = false;
  std::vector<std::uint8_t> own_;
  std::vector<std::uint8_t>& buffer_;
  const bool took_kept_;
};

}  // namespace

Devices::Devices(Private, config::BridgePolicy bridges, AccessTable tables,
                 TransactionalKeyspace keyspace)
    : allowed_bridges_(std::move(bridges)),
      tables_(std::move(tables)),
      keyspace_(std::move(keyspace)),
      history_(std::make_unique<GroupCommit>(keyspace_)),
      traces_(std::make_unique<TraceStore>(keyspace_, tables_.tracing.partition())) {}

std::shared_ptr<Devices> Devices::open(const std::filesystem::path& path,
                                       const config::StorageLimits& limits,
                                       config::BridgePolicy bridges) {
  tundle::Result<TransactionalKeyspace> keyspace =
      TransactionalKeyspace::open(keyspace_config(path));
  if (!keyspace) {
    const std::string step = "registry: opening the database in " + path.string();
    if (const sedgeline::IoError* io = keyspace.error().io(); io && io->os_code == EWOULDBLOCK) {
      // The folder's lock is taken: by another service on the same data directory, as a rule.
      fatal_stop(step, "another running instance holds the data directory " +
                           path.parent_path().string() +
                           " (its database is locked): stop that instance first, or give this "
                           "one a data directory of its own (XDG_DATA_HOME)");
    }
    const sedgeline::IoError* io = keyspace.error().os_error();
    fatal_stop(step, data_dir_write_failure(path.parent_path(), io != nullptr ? io->os_code : 0,
                                            keyspace.error().to_string()));
  }
  AccessTable tables = AccessTable::open(*keyspace, limits);
  auto devices =
      std::make_shared<Devices>(Private{}, std::move(bridges), std::move(tables), *keyspace);
  devices->check_table_schemas();
  devices->reset_connection_state();
  return devices;
}

void Devices::check_table_schemas() const {
  TableSchemaCheck check = tables_.consistency_check(keyspace_);
  write_stdout(check.report);
  for (const accessor::PartitionData& added : check.added) {
    const std::string key_text = velloc_schema::schema::owned::to_string(added.key_schema);
    const std::string val_text = velloc_schema::schema::owned::to_string(added.val_schema);
    TRACE_INFO("New table added", ("partition", added.name), ("new_key", trace::display(key_text)),
               ("new_val", trace::display(val_text)));
  }
  if (check.differences) {
    write_stdout("ERROR: Differences\n");
    fatal_stop("registry: checking the table schemas", "Mismatch");
  }
}

void Devices::reset_connection_state() const {
  RegistryTx write(keyspace_);
  std::vector<brindle::Slice> observed;
  {
    tundle::iter::KeysIter keys = write.tx().keys(tables_.observed.partition());
    while (auto key = keys.next()) {
      if (*key) observed.push_back(std::move(**key));
    }
  }
  for (const brindle::Slice& key : observed) {
    write.tx().remove(tables_.observed.partition(), key.view());
  }
  tables_.devices.update_all(write.tx(), [](DeviceState& d) {
    if (d.connected != ConnectionState::Connected) return false;
    d.connected = ConnectionState::Disconnected;
    return true;
  });
  std::move(write).commit();
}

// The writers' spans are left before the row is written: a task does not keep a span entered
// while it may pause.
rt::awaitable<void> Devices::record_log(std::uint64_t serial, LogEntry entry) const {
  trace::Span span = TRACE_SPAN(trace::Level::Info, "record_log", ("unique_id", serial),
                                ("log", trace::debug(entry)));
  {
    auto entered = span.enter();
    TRACE_DEBUG("Log publish", ("device", serial), ("len", entry.msg.size()));
  }
  return insert_from_task(keyspace_, tables_.logs, LogKey{Serial64::from_u64(serial), entry.id},
                          std::move(entry.msg), std::move(span));
}

rt::awaitable<void> Devices::record_topic_out(std::uint64_t serial, const velloc::Uuid& id,
                                              const velloc_rpc::host_client::TopicReport& topic,
                                              Bytes body) const {
  trace::Span span = TRACE_SPAN(trace::Level::Info, "record_topic_out", ("unique_id", serial),
                                ("id", trace::display(id.to_string())));
  {
    auto entered = span.enter();
    TRACE_DEBUG("Topic publish out", ("topic", topic.path), ("len", body.size()));
  }
  return insert_from_task(keyspace_, tables_.topics,
                          TopicKey{Serial64::from_u64(serial), topic.path, topic.key, id},
                          std::move(body), std::move(span));
}

rt::awaitable<void> Devices::record_topic_in(std::uint64_t serial, const velloc::Uuid& id,
                                             const velloc_rpc::host_client::TopicReport& topic,
                                             Bytes body) const {
  trace::Span span = TRACE_SPAN(trace::Level::Info, "record_topic_in", ("unique_id", serial),
                                ("id", trace::display(id.to_string())));
  {
    auto entered = span.enter();
    TRACE_DEBUG("Topic publish in", ("topic", topic.path), ("len", body.size()));
  }
  return insert_from_task(keyspace_, tables_.topics_in,
                          TopicKey{Serial64::from_u64(serial), topic.path, topic.key, id},
                          std::move(body), std::move(span));
}

rt::awaitable<void> Devices::record_endpoint(std::uint64_t serial, const velloc::Uuid& pair_id,
                                             std::string path, velloc_schema::key::Key key,
                                             std::uint32_t seq_no, Bytes body) const {
  // Not a coroutine: the group's write is the caller's only frame for the row.
  return history_->write(
      [&table = tables_.endpoints,
       row = EndpointKey{Serial64::from_u64(serial), std::move(path), pair_id, key, seq_no,
                         new_uuid_v7()},
       body = std::move(body)](GroupCommit::WriteTransaction& tx) { table.insert(tx, row, body); });
}

void Devices::record_trace(const velloc::Uuid& id,
                           const tracing::TracingEventBorrowed& record) const {
  if (RegistryTx::held_by_this_thread()) {
    fatal_stop("registry: storing a trace record",
               "a span or event was raised while this thread holds the registry's write "
               "transaction; storing it would wait for that transaction for ever");
  }
  TraceScratch scratch;
  std::vector<std::uint8_t>& buffer = scratch.buffer();
  velloc::ser::serialize_into(buffer, id);
  const std::size_t key_size = buffer.size();
  try {
    tracing::encode(buffer, record);
  } catch (const std::exception& e) {
    fatal_stop("registry: encoding a trace record", e.what());
  }
  const std::span<const std::uint8_t> bytes(buffer);
  traces_->push(bytes.first(key_size), bytes.subspan(key_size));
}

void Devices::flush_traces() const { traces_->flush(); }

void Devices::flush_traces_before_exit(std::chrono::milliseconds timeout) const {
  traces_->flush_until(std::chrono::steady_clock::now() + timeout);
}

}  // namespace tarnwick::state
