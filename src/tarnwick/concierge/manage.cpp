#include "tarnwick/concierge/manage.h"

// GCC 12 takes the setup coroutine, which may co_return early, inlined into its caller, for a frame
// freed with the wrong operator delete: a known false positive. The warning may be reported
// anywhere below, so it stays off to the end of the file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "icd/bridging.h"
#include "icd/fw.h"
#include "tarnwick/bridging.h"
#include "tarnwick/concierge/bridge_worker.h"
#include "tarnwick/concierge/recorders.h"
#include "tarnwick/concierge/trace_target.h"
#include "tarnwick/state/device_name.h"
#include "trace/executor.h"
#include "trace/trace.h"

namespace tarnwick::concierge {
namespace {

constexpr std::size_t SUBSCRIPTION_DEPTH = 64;

// Runs `work` as a task inside `span` (entered on every step, never across a suspension) and
// awaits its result.
template <class T>
rt::awaitable<T> within(trace::Span span, rt::awaitable<T> work) {
  co_return co_await rt::spawn(trace::in_span(std::move(span), rt::executor()), std::move(work))
      .join();
}

rt::awaitable<std::expected<SchemaReport, RequestError>> fetch_schema(HostClient client) {
  auto report = co_await client.get_schema_report();
  if (!report) co_return std::unexpected(RequestError::unexpected_reply());
  co_return std::move(*report);
}

rt::awaitable<std::expected<std::vector<RawMultiSubscription>, rt::Closed>> topic_subscriptions(
    HostClient& client, const SchemaReport& report) {
  std::vector<velloc_schema::key::Key> keys;
  for (const velloc_rpc::host_client::TopicReport& topic : report.topics_out) {
    keys.push_back(topic.key);
  }
  return client.subscribe_topics(std::move(keys), SUBSCRIPTION_DEPTH);
}

rt::awaitable<void> start_sub_workers(SchemaReport report, std::vector<RawMultiSubscription> subs,
                                      std::shared_ptr<state::Devices> devices,
                                      std::uint64_t serial) {
  for (std::size_t i = 0; i < subs.size(); ++i) {
    spawn_sub_worker(devices, serial, std::move(report.topics_out[i]), std::move(subs[i]));
  }
  co_return;
}

bool policy_allows(const config::BridgePolicy& policy, std::uint64_t serial) {
  if (std::holds_alternative<config::BridgePolicy::Any>(policy.form)) return true;
  const auto* list = std::get_if<config::BridgePolicy::Specific>(&policy.form);
  return list != nullptr && std::ranges::find(list->serials, serial) != list->serials.end();
}

bool offers_topic(const SchemaReport& report, std::string_view path,
                  const velloc_schema::key::Key& key) {
  return std::ranges::any_of(report.topics_out, [&](const velloc_rpc::host_client::TopicReport& t) {
    return t.path == path && t.key == key;
  });
}

// Records a device behind a bridge as managed, unless another connection of its serial is live.
rt::awaitable<bool> mark_bridged_managed(const std::shared_ptr<state::Devices>& devices,
                                         const ManageData& data, std::uint64_t serial,
                                         std::string name, const SchemaReport& schema) {
  const bool managed = co_await devices->mark_managed_unless_live(
      serial, data.info, data.observed_id, std::move(name), schema, data.client);
  if (!managed) {
    TRACE_WARN("Bridged device has the serial of a device connected otherwise, dropped",
               ("serial", bridging::serial_hex(serial)));
  }
  co_return managed;
}

}  // namespace

bool is_bridge(const config::BridgePolicy& policy, std::uint64_t serial,
               const SchemaReport& report) {
  namespace fw = tarnwick_fw_icd::bridging;
  using Relay = fw::HostToBridgeEndpoint;
  if (!policy_allows(policy, serial)) return false;
  const bool relays =
      std::ranges::any_of(report.endpoints, [](const velloc_rpc::host_client::EndpointReport& e) {
        return e.path == Relay::PATH && e.req_key == Relay::REQ_KEY &&
               e.resp_key == Relay::RESP_KEY;
      });
  return relays &&
         offers_topic(report, fw::BridgeTableTopic::PATH, fw::BridgeTableTopic::TOPIC_KEY) &&
         offers_topic(report, fw::BridgeToHostTopic::PATH, fw::BridgeToHostTopic::TOPIC_KEY);
}

rt::awaitable<std::expected<SchemaReport, RequestError>> get_schema(HostClient client) {
  trace::Span span = TRACE_SPAN(trace::Level::Info, "get_schema");
  return within(std::move(span), fetch_schema(std::move(client)));
}

rt::awaitable<void> collect_topics(SchemaReport report, std::vector<RawMultiSubscription> subs,
                                   std::shared_ptr<state::Devices> devices, std::uint64_t serial) {
  trace::Span span = TRACE_SPAN(trace::Level::Info, "collect_topics", ("unique_id", serial),
                                ("rpt", trace::display(debug_string(report))));
  return within(std::move(span),
                start_sub_workers(std::move(report), std::move(subs), std::move(devices), serial));
}

rt::awaitable<std::expected<SetupInfo, SetupFailure>> manage_task_setup(
    ManageData data, std::shared_ptr<state::Devices> devices) {
  auto fail = [](RequestError e, std::optional<std::uint64_t> serial = std::nullopt) {
    return std::unexpected(SetupFailure{e, serial});
  };
  HostClient& client = data.client;
  co_await devices->mark_connecting(data.observed_id);

  // The subscription the client took when it was made: the lines the device has logged since its
  // connection opened (during a finder's check, say) wait here, and so do those of the setup.
  auto logs = co_await client.subscribe_logs();
  if (!logs) co_return fail(RequestError::connection_closed());

  auto serial = co_await client.send_resp<tarnwick_fw_icd::GetUniqueIdEndpoint>(velloc::Unit{});
  if (!serial) co_return fail(serial.error());
  if (data.listed_serial && *serial != *data.listed_serial) {
    TRACE_WARN("Bridged device reports another serial than its bridge lists, dropped",
               ("listed", bridging::serial_hex(*data.listed_serial)),
               ("reported", bridging::serial_hex(*serial)));
    client.close();
    co_return fail(RequestError::unexpected_reply());
  }
  std::string name = state::default_device_name(*serial);

  auto schema = co_await get_schema(client);
  if (!schema) co_return fail(schema.error());
  // Taken while nothing else can subscribe to the device's topics (the APIs' clients can once it
  // is recorded as managed), so each starts with the first message the device published under its
  // key as its connection opened. A closed client fails the setup once the device is managed, as
  // it always has.
  auto topics = co_await topic_subscriptions(client, *schema);

  if (data.listed_serial) {
    const bool managed = co_await mark_bridged_managed(devices, data, *serial, name, *schema);
    if (!managed) {
      client.close();
      co_return fail(RequestError::unexpected_reply());
    }
  } else {
    co_await devices->mark_managed(*serial, data.info, data.observed_id, name, *schema, client);
  }
  rt::JoinHandle<stopper::Outcome<void>> log_task =
      spawn_collect_logs(devices, *serial, std::move(name), std::move(*logs));

  if (!topics) co_return fail(RequestError::connection_closed(), *serial);
  co_await collect_topics(*schema, std::move(*topics), devices, *serial);

  co_return SetupInfo{std::move(*schema), std::move(client), *serial, std::move(log_task)};
}

rt::awaitable<void> manage_task_inner(ManageData data, std::shared_ptr<state::Devices> devices,
                                      ManageSender tx) {
  const velloc::Uuid observed_id = data.observed_id;
  auto setup = co_await manage_task_setup(std::move(data), devices);
  if (!setup) {
    // A device already recorded as managed gives up its record and live connection too, so that
    // a dead client never stays in the connection map.
    co_await devices->mark_disconnected(setup.error().managed_serial, observed_id);
    co_return;
  }
  if (is_bridge(devices->allowed_bridges(), setup->serial, setup->schema)) {
    stopper::spawn(bridge_worker(setup->client, devices, std::move(tx), setup->serial));
  }
  try {
    co_await setup->log_task.join();
  } catch (...) {
    // The collector's own failure has already been reported; the device ends all the same.
  }
  setup->client.close();
  co_await devices->mark_disconnected(setup->serial, observed_id);
}

rt::awaitable<void> manage_task(ManageSender tx, ManageReceiver rx,
                                std::shared_ptr<state::Devices> devices) {
  for (;;) {
    std::optional<ManageData> data = co_await rx.recv();
    if (!data) co_return;
    TRACE_DEBUG("Managing New Device");
    stopper::spawn(manage_task_inner(std::move(*data), devices, tx));
  }
}

}  // namespace tarnwick::concierge

#pragma GCC diagnostic pop
