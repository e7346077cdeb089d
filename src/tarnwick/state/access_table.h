#pragma once
// The registry's nine tables and the check of their stored schemas.

#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick/config/service_config.h"
#include "tarnwick/state/accessor.h"
#include "tarnwick/state/state_types.h"
#include "tarnwick/tracing/record.h"
#include "velloc/uuid.h"

namespace tarnwick::state {

using Bytes = std::vector<std::uint8_t>;

// What the table-schema check found.
struct TableSchemaCheck {
  // "We need a conversion for ..." and "Pure subtraction for ..." blocks, as printed.
  std::string report;
  // Tables that the stored record does not know.
  accessor::PartitionDataSet added;
  // A table changed or went away: this build must not use the database.
  bool differences = false;
};

struct AccessTable {
  accessor::Accessor<velloc::Uuid, accessor::PartitionDataSet> metadata;
  accessor::Accessor<velloc::Uuid, state_types::ObservedDevice> observed;
  accessor::Accessor<state_types::Serial64, state_types::DeviceState> devices;
  accessor::Accessor<state_types::LogKey, std::string> logs;
  accessor::Accessor<state_types::TopicKey, Bytes> topics;     // device to host
  accessor::Accessor<state_types::TopicKey, Bytes> topics_in;  // host to device
  accessor::Accessor<state_types::EndpointKey, Bytes> endpoints;
  accessor::Accessor<velloc::Uuid, tracing::TracingEvent> tracing;
  accessor::Accessor<velloc::Uuid, state_types::Certificates> certificates;

  // Opens the tables in this order. A history table with a storage limit drops its oldest data
  // first in, first out beyond it; the others use the default options. A failure stops the
  // process.
  static AccessTable open(tundle::tx::keyspace::TransactionalKeyspace& keyspace,
                          const config::StorageLimits& limits);

  // The schema entry of every table but "metadata", in table order.
  accessor::PartitionDataSet schema_set() const;

  // check_table_schemas with this build's schema set.
  TableSchemaCheck consistency_check(
      const tundle::tx::keyspace::TransactionalKeyspace& keyspace) const;
};

// Compares `current` with the newest record of the metadata table, in one write transaction.
// With no record, or with tables only added, it stores `current` under a fresh id; with a
// difference it writes nothing.
TableSchemaCheck check_table_schemas(
    const tundle::tx::keyspace::TransactionalKeyspace& keyspace,
    const accessor::Accessor<velloc::Uuid, accessor::PartitionDataSet>& metadata,
    const accessor::PartitionDataSet& current);

}  // namespace tarnwick::state
