#pragma once
// The recorders of a managed device: one sub_worker per host-bound topic and one collect_logs per
// device copy what the device sends into the history, each row committed before the next receive,
// so one task's rows keep the order in which it received them.
//
// Both run until their subscription reports the connection closed. Start them through
// tarnwick::stopper::spawn on spawn_in_span's executor: each runs inside a span of its own.

#include <cstdint>
#include <memory>
#include <string>

#include "rt/awaitable.h"
#include "rt/task.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/stopper.h"
#include "velloc_rpc/host_client/host_client.h"

namespace tarnwick::concierge {

using LogSubscription = velloc_rpc::host_client::HostClient::LogSubscription;

// Stores every frame of the topic whose body decodes by the topic's type, as received; frames that
// don't are dropped silently. Each lag is logged with the number of frames lost.
rt::awaitable<void> sub_worker(std::shared_ptr<state::Devices> devices, std::uint64_t serial,
                               velloc_rpc::host_client::TopicReport topic,
                               velloc_rpc::host_client::RawMultiSubscription sub);

// Stores every log line of the device. Its end is the end of the device's connection.
rt::awaitable<void> collect_logs(std::shared_ptr<state::Devices> devices, std::uint64_t serial,
                                 std::string name, LogSubscription sub);

// Start the recorders inside their spans ("sub_worker" / "collect_logs"), through the stop-signal
// task starter.
rt::JoinHandle<stopper::Outcome<void>> spawn_sub_worker(
    std::shared_ptr<state::Devices> devices, std::uint64_t serial,
    velloc_rpc::host_client::TopicReport topic, velloc_rpc::host_client::RawMultiSubscription sub);
rt::JoinHandle<stopper::Outcome<void>> spawn_collect_logs(std::shared_ptr<state::Devices> devices,
                                                          std::uint64_t serial, std::string name,
                                                          LogSubscription sub);

}  // namespace tarnwick::concierge
