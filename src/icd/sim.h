/*
 * Declares at compile time what one simulated board offers over the RPC link. The value structs
 * come first, then their wire descriptions, then the endpoints and the topic that use them as
 * bodies, and last the type lists that gather these with the standard endpoints for a server. The
 * namespace is closed and reopened around the descriptions because a specialization of
 * velloc::Describe cannot be declared inside it, and they must be visible before anything
 * instantiates them.
 */
#pragma once
// The Simulator's interface: a small board with a status LED, a temperature sensor and a reset
// into its bootloader.

#include <array>
#include <cstdint>

#include "icd/fw.h"
#include "velloc/describe.h"
#include "velloc_rpc/icd.h"
#include "velloc_rpc/server/schema_table.h"
#include "velloc_rpc/standard_icd.h"

namespace tarnwick_sim_icd {

struct Rgb8 {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb8&, const Rgb8&) = default;
};

// Equality compares the double exactly, so a NaN reading is unequal even to itself.
struct Temperature {
  double temp = 0;
  friend bool operator==(const Temperature&, const Temperature&) = default;
};

}  // namespace tarnwick_sim_icd

// The fields are listed as r, g, b, the same order as the struct's members; a new member has to be
// added here as well to reach the wire.
template <>
struct velloc::Describe<tarnwick_sim_icd::Rgb8>
    : velloc::Struct<"Rgb8", velloc::field<"r", &tarnwick_sim_icd::Rgb8::r>,
                     velloc::field<"g", &tarnwick_sim_icd::Rgb8::g>,
                     velloc::field<"b", &tarnwick_sim_icd::Rgb8::b>> {};
template <>
struct velloc::Describe<tarnwick_sim_icd::Temperature>
    : velloc::Struct<"Temperature", velloc::field<"temp", &tarnwick_sim_icd::Temperature::temp>> {};

namespace tarnwick_sim_icd {

// Closes the device's link: the device leaves the hub. Shared by every simulated device.
struct BootloaderResetEndpoint
    : velloc_rpc::Endpoint<"simulator/bootloader/reset", velloc::Unit, velloc::Unit> {};
// The colour travels in the request and the reply is empty; the get endpoint is the mirror image,
// with the same Rgb8 in its reply.
struct SetStatusLedEndpoint : velloc_rpc::Endpoint<"simulator/status_led/set", Rgb8, velloc::Unit> {
};
struct GetStatusLedEndpoint : velloc_rpc::Endpoint<"simulator/status_led/get", velloc::Unit, Rgb8> {
};
// Listed in TopicsOut, so the board sends it. TopicsIn is empty: this board takes no published
// messages.
struct TemperatureTopic : velloc_rpc::Topic<"simulator/temperature", Temperature> {};

// The Simulator's interface lists, in report order.
namespace simulator {

using Types = velloc_rpc::server::TypeList<Rgb8, velloc_rpc::standard_icd::SchemaTotals,
                                           std::array<std::uint8_t, 8>, velloc_schema::key::Key,
                                           velloc_rpc::standard_icd::TopicDirection,
                                           velloc_rpc::standard_icd::OwnedSchemaData, Temperature>;
using Endpoints =
    velloc_rpc::server::EndpointList<velloc_rpc::standard_icd::PingEndpoint,
                                     velloc_rpc::standard_icd::GetAllSchemasEndpoint,
                                     tarnwick_fw_icd::GetUniqueIdEndpoint, BootloaderResetEndpoint,
                                     SetStatusLedEndpoint, GetStatusLedEndpoint>;
using TopicsIn = velloc_rpc::server::TopicList<>;
using TopicsOut =
    velloc_rpc::server::TopicList<velloc_rpc::standard_icd::GetAllSchemaDataTopic,
                                  velloc_rpc::standard_icd::LoggingTopic, TemperatureTopic>;

}  // namespace simulator
}  // namespace tarnwick_sim_icd
