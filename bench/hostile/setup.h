#pragma once
// The device the attacks aim at, and the history that makes its topic replies large.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "live/service.h"
#include "velloc_rpc/host_client/schema_report.h"

namespace hostile {

using namespace live;  // the service and its clients

struct Target {
  std::uint64_t serial = 0;
  std::string serial_text;      // as the REST API writes it
  std::string temperature_key;  // the topic's key text, as the REST schemas endpoint shows it
  velloc_rpc::host_client::TopicReport temperature;
  velloc_rpc::host_client::EndpointReport led_set;
  velloc_rpc::host_client::EndpointReport led_get;
  // The interface tester of the lowest serial, and its endpoint that takes a map of numbers.
  std::string tester_serial_text;
  velloc_rpc::host_client::EndpointReport map_numbers;

  // The topic history of the temperature readings, as many rows as one request may read.
  std::string history_target() const;
  std::string listen_target() const;
};

// The connected Simulator of the lowest serial, and its schema, as the running (plain) service
// reports them through both APIs; and the interface tester's endpoint.
std::optional<Target> find_target(const Service& service);

// Stores `rows` temperature readings of the target, as its topic recorder stores what a device
// publishes, in the database of the stopped service.
void fill_history(const std::filesystem::path& db, const Target& target, int rows);

}  // namespace hostile
