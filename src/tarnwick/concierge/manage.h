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

#include "rt/awaitable.h"
#include "rt/task.h"
#include "tarnwick/concierge/manage_data.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/stopper.h"
#include "velloc_rpc/host_client/host_client.h"

namespace tarnwick::concierge {

using velloc_rpc::host_client::HostClient;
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

// Takes messages until the queue closes (never while it holds `tx`: it ends with the stop signal).
rt::awaitable<void> manage_task(ManageSender tx, ManageReceiver rx,
                                std::shared_ptr<state::Devices> devices);

// One device from setup to disconnection.
rt::awaitable<void> manage_task_inner(ManageData data, std::shared_ptr<state::Devices> devices,
                                      ManageSender tx);

// Marks the device connecting, subscribes to its log lines, asks its serial, fetches its schema
// report, records it as managed and starts its recorders. No time-out: a device that never answers
// holds the setup until its connection closes.
rt::awaitable<std::expected<SetupInfo, SetupFailure>> manage_task_setup(
    ManageData data, std::shared_ptr<state::Devices> devices);

// The device's schema report, inside the span "get_schema"; any failure reads as a bad response.
rt::awaitable<std::expected<SchemaReport, RequestError>> get_schema(HostClient client);

// Subscribes to every host-bound topic of the report in order and starts its sub_worker, inside the
// span "collect_topics". Fails with ConnectionClosed once the client is closed; workers already
// started keep running.
rt::awaitable<std::expected<void, RequestError>> collect_topics(
    HostClient client, SchemaReport report, std::shared_ptr<state::Devices> devices,
    std::uint64_t serial);

}  // namespace tarnwick::concierge
