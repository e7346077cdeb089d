#pragma once
// Helpers for tests of the device finders: a stand-in for the registry's device lifecycle and a
// capture of the finders' events. Not for production code.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rt/awaitable.h"
#include "tarnwick/concierge/finder_registry.h"
#include "trace/testing.h"

namespace tarnwick::concierge::testing {

enum class Observed { Observed, Connecting, Managed, Disconnected };

// The lifecycle of observed records as the finders see it: one record per distinct DeviceInfo,
// refused while Observed, Connecting or Managed; and a map of live connections by serial.
class FakeRegistry {
 public:
  std::optional<velloc::Uuid> register_observed(const DeviceInfo& info) {
    std::lock_guard lock(mutex_);
    for (auto& [id, record] : records_) {
      if (record.info != info) continue;
      if (record.state != Observed::Disconnected) return std::nullopt;
      record.state = Observed::Observed;
      return id;
    }
    velloc::Uuid id;
    id.bytes[15] = ++last_id_;  // ascending, as the real ids are
    records_.emplace(id, Record{info, Observed::Observed});
    return id;
  }

  rt::awaitable<void> mark_disconnected(std::optional<std::uint64_t> serial, velloc::Uuid id) {
    std::lock_guard lock(mutex_);
    auto record = records_.find(id);
    if (record == records_.end()) throw std::logic_error("mark_disconnected: unknown id");
    record->second.state = Observed::Disconnected;
    if (serial) connections_.erase(*serial);
    co_return;
  }

  rt::awaitable<std::optional<velloc_rpc::host_client::HostClient>> get_conn(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(serial);
    if (found == connections_.end()) co_return std::nullopt;
    co_return found->second;
  }

  // The state of the record registered with `info`, if any.
  std::optional<Observed> state_of(const DeviceInfo& info) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : records_) {
      if (record.info == info) return record.state;
    }
    return std::nullopt;
  }
  std::optional<velloc::Uuid> id_of(const DeviceInfo& info) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : records_) {
      if (record.info == info) return id;
    }
    return std::nullopt;
  }
  void set_state(const DeviceInfo& info, Observed state) {
    std::lock_guard lock(mutex_);
    for (auto& [id, record] : records_) {
      if (record.info == info) record.state = state;
    }
  }
  void connect(std::uint64_t serial, velloc_rpc::host_client::HostClient client) {
    std::lock_guard lock(mutex_);
    connections_.insert_or_assign(serial, std::move(client));
  }
  void disconnect(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    connections_.erase(serial);
  }

 private:
  struct Record {
    DeviceInfo info;
    Observed state;
  };
  mutable std::mutex mutex_;
  std::map<velloc::Uuid, Record> records_;
  std::map<std::uint64_t, velloc_rpc::host_client::HostClient> connections_;
  std::uint8_t last_id_ = 0;
};
static_assert(FinderRegistry<FakeRegistry>);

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
