#pragma once
// Device management: one task takes every found device off the management queue and starts one
// task per device, which sets the device up (serial, schema report, recorders), waits for the end
// of its connection and marks it disconnected.
//
//   auto [tx, rx] = manage_queue();
//   stopper::spawn(manage_task(tx, std::move(rx), devices));
//   // finders: register_observed, then co_await tx.send(ManageData{info, client, *observed_id});

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "rt/awaitable.h"
#include "rt/task.h"
#include "tarnwick/concierge/manage_data.h"
#include "tarnwick/config/service_config.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/stopper.h"
#include "velloc_rpc/host_client/host_client.h"

namespace tarnwick::concierge {

using velloc_rpc::host_client::HostClient;
using velloc_rpc::host_client::RawMultiSubscription;
using velloc_rpc::host_client::RequestError;
using velloc_rpc::host_client::SchemaReport;

// A device set up and recorded as managed.
struct SetupInfo {
  SchemaReport schema;
  HostClient client;
  std::uint64_t serial;
  // Ends when the device's connection has ended.
  rt::JoinHandle<stopper::Outcome<void>> log_task;
};

// Why a setup ended early. `managed_serial` is set when the device had already been recorded as
// managed, so that its record and live connection are released with the observation.
struct SetupFailure {
  RequestError error;
  std::optional<std::uint64_t> managed_serial;
};

// Whether a managed device serves as a bridge: `policy` allows its serial, and its report offers
// the whole bridge interface (the to-bridge endpoint and the table and to-host topics) under the
// interface's paths and keys.
bool is_bridge(const config::BridgePolicy& policy, std::uint64_t serial,
               const SchemaReport& report);

// Takes messages until the queue closes (never while it holds `tx`: it ends with the stop signal).
rt::awaitable<void> manage_task(ManageSender tx, ManageReceiver rx,
                                std::shared_ptr<state::Devices> devices);

// One device from setup to disconnection; a device that is a bridge (is_bridge, by the registry's
// policy) gets a bridge worker, which hands the devices behind it to `tx`.
rt::awaitable<void> manage_task_inner(ManageData data, std::shared_ptr<state::Devices> devices,
                                      ManageSender tx);

// Marks the device connecting, takes its log subscription (HostClient::subscribe_logs: every line
// since its connection opened), asks its serial, fetches its schema report, subscribes to its
// topics (HostClient::subscribe_topics: each from its first message since then), records it as
// managed and starts its recorders. No time-out: a device that never answers holds the setup
// until its connection closes. A device behind a bridge (`listed_serial`) is
// dropped, its client closed, when it reports another serial or another connection of its serial
// is live when it would be recorded as managed.
rt::awaitable<std::expected<SetupInfo, SetupFailure>> manage_task_setup(
    ManageData data, std::shared_ptr<state::Devices> devices);

// The device's schema report, inside the span "get_schema"; any failure reads as a bad response.
rt::awaitable<std::expected<SchemaReport, RequestError>> get_schema(HostClient client);

// Starts the sub_worker of every host-bound topic of the report over its subscription (made by
// HostClient::subscribe_topics with the topics' keys in order), inside the span "collect_topics".
rt::awaitable<void> collect_topics(SchemaReport report, std::vector<RawMultiSubscription> subs,
                                   std::shared_ptr<state::Devices> devices, std::uint64_t serial);

}  // namespace tarnwick::concierge
