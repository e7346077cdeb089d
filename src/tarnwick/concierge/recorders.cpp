/*
 * Copies a managed device's topic frames and log lines into the history, with one coroutine
 * looping over each subscription. The spawn functions build a span, then start the matching loop
 * through the stopper on an executor that carries that span. Each loop awaits its write before
 * receiving again, so a slow store lets the subscription fall behind, which comes back as a lag
 * error and not as an end.
 */
#include "tarnwick/concierge/recorders.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "tarnwick/concierge/trace_target.h"
#include "tarnwick/state/uuid7.h"
#include "trace/executor.h"
#include "trace/trace.h"
#include "velloc_dyn/de.h"

namespace tarnwick::concierge {
namespace {
using velloc_rpc::host_client::SubscriptionRecvError;
}  // namespace

// Parameters are taken by value so that the coroutine frame owns them after spawn_sub_worker has
// returned.
rt::awaitable<void> sub_worker(std::shared_ptr<state::Devices> devices, std::uint64_t serial,
                               velloc_rpc::host_client::TopicReport topic,
                               velloc_rpc::host_client::RawMultiSubscription sub) {
  TRACE_INFO("Sub worker started", ("unique_id", serial));
  for (;;) {
    auto frame = co_await sub.recv();
    if (frame) {
      const velloc::Uuid id = state::new_uuid_v7();
      // Only a check: the body is stored as received, trailing bytes included.
      if (velloc_dyn::de::de_named_type(topic.ty, frame->body)) {
        // The topic is passed without a move because later frames need it again; the body can go,
        // as its check is over.
        co_await devices->record_topic_out(serial, id, topic, std::move(frame->body));
      }
      continue;
    }
    // With a depth of 2 and frames 1 to 5 queued, this reports 3 lost, then 4 and 5 are stored.
    // Any other error ends the worker.
    if (frame.error().kind() == SubscriptionRecvError::Kind::Lagged) {
      TRACE_WARN("Lost some sub messages", ("unique_id", serial), ("lost", frame.error().missed()));
      continue;
    }
    TRACE_WARN("Sub worker ended", ("unique_id", serial));
    co_return;
  }
}

rt::awaitable<void> collect_logs(std::shared_ptr<state::Devices> devices, std::uint64_t serial,
                                 std::string /*name*/, LogSubscription sub) {
  for (;;) {
    auto line = co_await sub.recv();
    if (line) {
      co_await devices->record_log(serial, LogEntry::create(std::move(*line)));
      continue;
    }
    // The reverse of sub_worker's test: only a closed connection ends this loop, and any other
    // error is logged as a lag.
    if (line.error().kind() == SubscriptionRecvError::Kind::IoClosed) co_return;
    TRACE_WARN("Lost log messages", ("unique_id", serial), ("lost", line.error().missed()));
  }
}

rt::JoinHandle<stopper::Outcome<void>> spawn_sub_worker(
    std::shared_ptr<state::Devices> devices, std::uint64_t serial,
    velloc_rpc::host_client::TopicReport topic, velloc_rpc::host_client::RawMultiSubscription sub) {
  trace::Span span = TRACE_SPAN(trace::Level::Info, "sub_worker", ("unique_id", serial));
  return stopper::spawn(trace::in_span(std::move(span), rt::executor()),
                        sub_worker(std::move(devices), serial, std::move(topic), std::move(sub)));
}

rt::JoinHandle<stopper::Outcome<void>> spawn_collect_logs(std::shared_ptr<state::Devices> devices,
                                                          std::uint64_t serial, std::string name,
                                                          LogSubscription sub) {
  // Must come before the name is moved into collect_logs, which ignores it: the span is its only
  // use.
  trace::Span span = TRACE_SPAN(trace::Level::Info, "collect_logs", ("unique_id", serial),
                                ("name", trace::debug(name)));
  return stopper::spawn(trace::in_span(std::move(span), rt::executor()),
                        collect_logs(std::move(devices), serial, std::move(name), std::move(sub)));
}

}  // namespace tarnwick::concierge
