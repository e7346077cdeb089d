/*
 * Opens the registry's tables in one keyspace and decides whether a database's stored schemas fit
 * this build. The open tables yield a schema set, with no entry for the table that stores such
 * sets, and the check compares it with the last set stored there. The outcome goes back as a flag,
 * a text and a list, so refusing the database is the caller's part; a table that fails to open
 * stops the process here.
 */
#include "tarnwick/state/access_table.h"

#include <algorithm>
#include <optional>

#include "tarnwick/data_dir.h"
#include "tarnwick/fatal.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/uuid7.h"

namespace tarnwick::state {

namespace {

using accessor::PartitionData;
using accessor::PartitionDataSet;
using tundle::partition::options::CreateOptions;
using tundle::tx::keyspace::TransactionalKeyspace;

CreateOptions options_for(std::optional<std::uint64_t> limit_mib) {
  CreateOptions options;
  // The test is for presence, so a limit of 0 is still a limit. MiB become bytes: 512 gives
  // 536870912.
  if (limit_mib) {
    options.compaction_strategy =
        tundle::partition::options::Fifo{*limit_mib * 1024 * 1024, std::nullopt};
  }
  return options;
}

template <class K, class V>
accessor::Accessor<K, V> open_table(TransactionalKeyspace& keyspace, std::string_view name,
                                    std::optional<std::uint64_t> limit_mib = std::nullopt) {
  auto partition = keyspace.open_partition(name, options_for(limit_mib));
  if (!partition) {
    // Opening a table writes its configuration when it is new: the data directory may refuse it.
    const sedgeline::IoError* os = partition.error().os_error();
    // stop does not return, so the dereference below runs only with an open partition. An error
    // without an operating-system cause passes code 0.
    accessor::detail::stop(
        "opening", name,
        data_dir_write_failure(keyspace.path().parent_path(), os != nullptr ? os->os_code : 0,
                               partition.error().to_string()));
  }
  return accessor::Accessor<K, V>(keyspace, std::move(*partition));
}

// Equality covers all five fields, so a table whose schema changed under the same name counts as
// absent.
bool contains(const PartitionDataSet& set, const PartitionData& entry) {
  return std::find(set.begin(), set.end(), entry) != set.end();
}

std::string schema_text(const velloc_schema::schema::owned::OwnedNamedType& t) {
  return velloc_schema::schema::owned::to_string(t);
}

void report_line(std::string& out, std::string_view tag,
                 const velloc_schema::schema::owned::OwnedNamedType& t) {
  out += tag;
  out += schema_text(t);
  out += '\n';
}

}  // namespace

AccessTable AccessTable::open(TransactionalKeyspace& keyspace,
                              const config::StorageLimits& limits) {
  using namespace state_types;
  // Braces evaluate left to right, which fixes the opening order. Values reach the members by
  // position: topics and topics_in have the same type, so swapping them would still compile.
  return AccessTable{
      open_table<velloc::Uuid, PartitionDataSet>(keyspace, "metadata"),
      open_table<velloc::Uuid, ObservedDevice>(keyspace, "observed"),
      open_table<Serial64, DeviceState>(keyspace, "devices", limits.devices),
      open_table<LogKey, std::string>(keyspace, "logs", limits.logs),
      open_table<TopicKey, Bytes>(keyspace, "topics", limits.topics_out),
      open_table<TopicKey, Bytes>(keyspace, "topics_in", limits.topics_in),
      open_table<EndpointKey, Bytes>(keyspace, "endpoints", limits.endpoints),
      open_table<velloc::Uuid, tracing::TracingEvent>(keyspace, "tracing", limits.tracing),
      open_table<velloc::Uuid, Certificates>(keyspace, "certificates"),
  };
}

PartitionDataSet AccessTable::schema_set() const {
  // A table left out here would escape the check, and a change of its schema would go unnoticed.
  return {observed.partition_data(), devices.partition_data(),     logs.partition_data(),
          topics.partition_data(),   topics_in.partition_data(),   endpoints.partition_data(),
          tracing.partition_data(),  certificates.partition_data()};
}

TableSchemaCheck AccessTable::consistency_check(const TransactionalKeyspace& keyspace) const {
  return check_table_schemas(keyspace, metadata, schema_set());
}

TableSchemaCheck check_table_schemas(
    const TransactionalKeyspace& keyspace,
    const accessor::Accessor<velloc::Uuid, PartitionDataSet>& metadata,
    const PartitionDataSet& current) {
  TableSchemaCheck check;
  RegistryTx write(keyspace);
  // Version 7 ids begin with their creation time, so the last key is the newest record.
  std::optional<std::pair<velloc::Uuid, PartitionDataSet>> newest = metadata.last(write.tx());
  if (!newest) {
    metadata.insert(write.tx(), new_uuid_v7(), current);
    std::move(write).commit();
    return check;
  }
  const PartitionDataSet& stored = newest->second;
  if (stored.size() == current.size() &&
      std::all_of(stored.begin(), stored.end(),
                  [&](const PartitionData& e) { return contains(current, e); })) {
    return check;
  }

  // At first this holds changed tables as well as new ones; the loop below erases the changed.
  // Stored {logs v1, old} against {logs v2, extra}: it starts as {logs v2, extra}, logs is
  // reported for conversion, old as a subtraction, and {extra} remains.
  PartitionDataSet new_only;
  for (const PartitionData& e : current) {
    if (!contains(stored, e)) new_only.push_back(e);
  }
  for (const PartitionData& old : stored) {
    if (contains(current, old)) continue;
    check.differences = true;
    auto same_name = std::find_if(new_only.begin(), new_only.end(),
                                  [&](const PartitionData& e) { return e.name == old.name; });
    if (same_name == new_only.end()) {
      check.report += "Pure subtraction for " + old.name + "\n";
      report_line(check.report, "  - K: ", old.key_schema);
      report_line(check.report, "  - V: ", old.val_schema);
      continue;
    }
    check.report += "We need a conversion for " + old.name + "\n";
    if (!(old.key_schema == same_name->key_schema)) {
      report_line(check.report, "  - K: ", old.key_schema);
      report_line(check.report, "  + K: ", same_name->key_schema);
    }
    if (!(old.val_schema == same_name->val_schema)) {
      report_line(check.report, "  - V: ", old.val_schema);
      report_line(check.report, "  + V: ", same_name->val_schema);
    }
    new_only.erase(same_name);
  }
  check.added = std::move(new_only);
  // With additions only, storing the set lets the next start take the early return. After a
  // difference the old record stays, so the same report comes again.
  if (!check.differences) {
    metadata.insert(write.tx(), new_uuid_v7(), current);
    std::move(write).commit();
  }
  return check;
}

}  // namespace tarnwick::state
