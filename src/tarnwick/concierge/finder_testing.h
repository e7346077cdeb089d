#pragma once
// Helpers for tests of the device finders: a registry of their own and a capture of their events.
// Not for production code.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rt/awaitable.h"
#include "tarnwick/state/devices.h"
#include "testkit/files.h"
#include "trace/testing.h"

namespace tarnwick::concierge::testing {

// A registry in a temporary folder, and what the finders' tests read of it.
struct TestRegistry {
  testkit::TempDir dir;
  std::shared_ptr<state::Devices> devices =
      state::Devices::open(dir.path() / "db", config::StorageLimits{}, config::BridgePolicy{});

  // The observed record registered with `info`, if any.
  std::optional<std::pair<velloc::Uuid, state::state_types::ObservedDevice>> observed(
      const DeviceInfo& info) const {
    for (auto& [id, record] : devices->tables().observed.all()) {
      if (record.info == info) return std::pair(id, std::move(record));
    }
    return std::nullopt;
  }
  // Its state: "Observed", "Disconnected", ..., or "absent".
  std::string state_of(const DeviceInfo& info) const {
    auto record = observed(info);
    return record ? std::string(state::state_types::debug_name(record->second.state)) : "absent";
  }

  // Records a device as managed with `client` as its live connection, as device management does;
  // gives its observed id.
  rt::awaitable<velloc::Uuid> manage(std::uint64_t serial, DeviceInfo info,
                                     velloc_rpc::host_client::HostClient client) {
    const std::optional<velloc::Uuid> id = co_await devices->register_observed(info);
    if (!id) throw std::logic_error("manage: device refused");
    co_await devices->mark_connecting(*id);
    co_await devices->mark_managed(serial, info, *id, "test", {}, std::move(client));
    co_return *id;
  }
};

// The events of the given targets as "LEVEL message" lines. Earlier tests' tasks may still log
// their last line, so it lets them finish before it takes over the subscriber.
class EventCapture {
 public:
  explicit EventCapture(std::vector<std::string> targets) {
    for (std::string& t : targets)
      markers_.push_back(" " + std::move(t) + " parent=- message=Debug:");
  }

  // The lines so far, fields after the message as name=Kind:value; clears them.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const std::string& l : recording_->take()) {
      if (!l.starts_with("event ")) continue;
      for (const std::string& marker : markers_) {
        const auto at = l.find(marker);
        if (at == std::string::npos) continue;
        out.push_back(l.substr(6, at - 6) + " " + l.substr(at + marker.size()));
        break;
      }
    }
    return out;
  }

 private:
  std::vector<std::string> markers_;
  bool settled_ = (std::this_thread::sleep_for(std::chrono::milliseconds(50)), true);
  std::shared_ptr<trace::testing::Recording> recording_ =
      std::make_shared<trace::testing::Recording>();
  trace::testing::ScopedSubscriber subscriber_{
      trace::Subscriber().with(std::make_unique<trace::testing::RecordingLayer>(recording_))};
};

}  // namespace tarnwick::concierge::testing
