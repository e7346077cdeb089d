/*
 * Defines the messages, endpoints and topics of the protocol's common part, and describes their
 * shape for encoding and for deriving keys. The order matters: first the plain types, then their
 * Describe specializations, and last the endpoints, topics and error key, whose keys are computed
 * at compile time from a path and a described type. A schema request is answered by a run of
 * OwnedSchemaData items on the data topic, followed by a SchemaTotals reply. Changing a described
 * name, field or variant order changes what goes over the wire.
 */
#pragma once
// What every device answers, whatever its own interface: ping, the schema request and its data
// topic, the logging topic, and the error reply.

#include <cstdint>
#include <string>
#include <variant>

#include "velloc_rpc/icd.h"
#include "velloc_schema/key.h"
#include "velloc_schema/owned.h"

namespace velloc_rpc::standard_icd {

using velloc_schema::key::Key;

struct FrameTooLong {
  std::uint32_t len = 0;
  std::uint32_t max = 0;
  friend bool operator==(const FrameTooLong&, const FrameTooLong&) = default;
};
struct FrameTooShort {
  std::uint32_t len = 0;
  friend bool operator==(const FrameTooShort&, const FrameTooShort&) = default;
};
// This and the other empty structs carry no data; each is a type of its own so that the variant
// can tell the errors apart, and two values of one type are always equal.
struct DeserFailed {
  friend bool operator==(DeserFailed, DeserFailed) = default;
};
struct SerFailed {
  friend bool operator==(SerFailed, SerFailed) = default;
};
struct UnknownKey {
  friend bool operator==(UnknownKey, UnknownKey) = default;
};
struct FailedToSpawn {
  friend bool operator==(FailedToSpawn, FailedToSpawn) = default;
};
struct KeyTooSmall {
  friend bool operator==(KeyTooSmall, KeyTooSmall) = default;
};

// The protocol's error reply. The first two variants are newtype variants around the structs of
// the same names (not struct variants): that shape is part of the error path's key.
struct WireError : std::variant<FrameTooLong, FrameTooShort, DeserFailed, SerFailed, UnknownKey,
                                FailedToSpawn, KeyTooSmall> {
  using variant::variant;
};

// Debug form, e.g. FrameTooLong(FrameTooLong { len: 300, max: 256 }) or UnknownKey.
std::string debug_string(const WireError& e);
// Compact JSON: "UnknownKey", or {"FrameTooLong":{"len":300,"max":256}}.
std::string to_json_string(const WireError& e);

// The device's count of what it just streamed on the schema-data topic, and of its failures.
struct SchemaTotals {
  // The four counts are the sizes of the device's table lists, not the number of successful sends:
  // with 3 of 8 items refused, a table of 2 types, 3 endpoints, 1 inbound and 2 outbound topics
  // still reports 2, 3, 1, 2.
  std::uint32_t types_sent = 0;
  std::uint32_t endpoints_sent = 0;
  std::uint32_t topics_in_sent = 0;
  std::uint32_t topics_out_sent = 0;
  // Items of any kind whose send failed. Subtracting it from the sum of the counts gives the items
  // that went out: 8 - 3 = 5.
  std::uint32_t errors = 0;
  friend bool operator==(const SchemaTotals&, const SchemaTotals&) = default;
};

// The order must match the names listed in the Describe specialization below, which pairs them by
// position.
enum class TopicDirection : std::uint8_t {
  ToServer,  // host to device
  ToClient,  // device to host
};

struct SchemaEndpoint {
  std::string path;
  Key request_key;
  Key response_key;
  friend bool operator==(const SchemaEndpoint&, const SchemaEndpoint&) = default;
};
struct SchemaTopic {
  std::string path;
  Key key;
  TopicDirection direction = TopicDirection::ToServer;
  friend bool operator==(const SchemaTopic&, const SchemaTopic&) = default;
};

// One item of a device's schema stream.
struct OwnedSchemaData
    : std::variant<velloc_schema::schema::owned::OwnedNamedType, SchemaEndpoint, SchemaTopic> {
  using variant::variant;
};

}  // namespace velloc_rpc::standard_icd

template <>
struct velloc::Describe<velloc_rpc::standard_icd::FrameTooLong>
    : velloc::Struct<"FrameTooLong",
                     velloc::field<"len", &velloc_rpc::standard_icd::FrameTooLong::len>,
                     velloc::field<"max", &velloc_rpc::standard_icd::FrameTooLong::max>> {};
template <>
struct velloc::Describe<velloc_rpc::standard_icd::FrameTooShort>
    : velloc::Struct<"FrameTooShort",
                     velloc::field<"len", &velloc_rpc::standard_icd::FrameTooShort::len>> {};
// Lists the variants in the same order as the std::variant base, because the index stands for the
// error on the wire: UnknownKey is 4 in both.
template <>
struct velloc::Describe<velloc_rpc::standard_icd::WireError>
    : velloc::Enum<
          "WireError",
          velloc::newtype_variant<"FrameTooLong", velloc_rpc::standard_icd::FrameTooLong>,
          velloc::newtype_variant<"FrameTooShort", velloc_rpc::standard_icd::FrameTooShort>,
          velloc::unit_variant<"DeserFailed", velloc_rpc::standard_icd::DeserFailed>,
          velloc::unit_variant<"SerFailed", velloc_rpc::standard_icd::SerFailed>,
          velloc::unit_variant<"UnknownKey", velloc_rpc::standard_icd::UnknownKey>,
          velloc::unit_variant<"FailedToSpawn", velloc_rpc::standard_icd::FailedToSpawn>,
          velloc::unit_variant<"KeyTooSmall", velloc_rpc::standard_icd::KeyTooSmall>> {};
// The fields are encoded in this order, so host and device must agree on it.
template <>
struct velloc::Describe<velloc_rpc::standard_icd::SchemaTotals>
    : velloc::Struct<
          "SchemaTotals",
          velloc::field<"types_sent", &velloc_rpc::standard_icd::SchemaTotals::types_sent>,
          velloc::field<"endpoints_sent", &velloc_rpc::standard_icd::SchemaTotals::endpoints_sent>,
          velloc::field<"topics_in_sent", &velloc_rpc::standard_icd::SchemaTotals::topics_in_sent>,
          velloc::field<"topics_out_sent",
                        &velloc_rpc::standard_icd::SchemaTotals::topics_out_sent>,
          velloc::field<"errors", &velloc_rpc::standard_icd::SchemaTotals::errors>> {};
template <>
struct velloc::Describe<velloc_rpc::standard_icd::TopicDirection>
    : velloc::UnitEnum<"TopicDirection", "ToServer", "ToClient"> {};
// Described as "Endpoint", not by its C++ name, and SchemaTopic likewise as "Topic". These names
// belong to the described shape, so renaming the C++ struct need not touch them.
template <>
struct velloc::Describe<velloc_rpc::standard_icd::SchemaEndpoint>
    : velloc::Struct<
          "Endpoint", velloc::field<"path", &velloc_rpc::standard_icd::SchemaEndpoint::path>,
          velloc::field<"request_key", &velloc_rpc::standard_icd::SchemaEndpoint::request_key>,
          velloc::field<"response_key", &velloc_rpc::standard_icd::SchemaEndpoint::response_key>> {
};
template <>
struct velloc::Describe<velloc_rpc::standard_icd::SchemaTopic>
    : velloc::Struct<
          "Topic", velloc::field<"path", &velloc_rpc::standard_icd::SchemaTopic::path>,
          velloc::field<"key", &velloc_rpc::standard_icd::SchemaTopic::key>,
          velloc::field<"direction", &velloc_rpc::standard_icd::SchemaTopic::direction>> {};
// The type item wraps its struct as a newtype, while the other two spread their fields as struct
// variants. The order again follows the std::variant base.
template <>
struct velloc::Describe<velloc_rpc::standard_icd::OwnedSchemaData>
    : velloc::Enum<"OwnedSchemaData",
                   velloc::newtype_variant<"Type", velloc_schema::schema::owned::OwnedNamedType>,
                   velloc::struct_variant<"Endpoint", velloc_rpc::standard_icd::SchemaEndpoint>,
                   velloc::struct_variant<"Topic", velloc_rpc::standard_icd::SchemaTopic>> {};

namespace velloc_rpc::standard_icd {

struct PingEndpoint : Endpoint<"velloc-rpc/ping", std::uint32_t, std::uint32_t> {};
// The request has no content; the reply comes only after the stream on the data topic.
struct GetAllSchemasEndpoint : Endpoint<"velloc-rpc/schemas/get", velloc::Unit, SchemaTotals> {};
struct GetAllSchemaDataTopic : Topic<"velloc-rpc/schema/data", OwnedSchemaData> {};
struct LoggingTopic : Topic<"velloc-rpc/logging", std::string> {};

inline constexpr std::string_view ERROR_PATH = "error";
// Computed from the path and WireError's description, so it has to stand below the Describe
// specializations.
inline constexpr Key ERROR_KEY = velloc_schema::key::key_for<WireError>(ERROR_PATH);

// Pins the key: a change to the error path or to WireError's described shape stops the build
// instead of quietly giving error replies a different key.
static_assert(ERROR_KEY == Key::from_u64(0x9b65af68d533b335ull));
// Ping has one path and the same type in both directions, so request and response share a key.
static_assert(PingEndpoint::REQ_KEY == PingEndpoint::RESP_KEY);

}  // namespace velloc_rpc::standard_icd
