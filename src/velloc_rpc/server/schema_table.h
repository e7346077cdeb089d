#pragma once
// The static description of a device interface: its types, endpoints and topics with their keys,
// and the width to which the device folds keys. One constant per device kind, built at compile
// time from the endpoint and topic descriptions, so a table and the dispatch made from the same
// lists can never disagree:
//
//   using Endpoints = EndpointList<standard_icd::PingEndpoint,
//   standard_icd::GetAllSchemasEndpoint>; using TopicsOut =
//   TopicList<standard_icd::GetAllSchemaDataTopic, standard_icd::LoggingTopic>; inline constexpr
//   DeviceSchemaTable TABLE = make_table<TypeList<standard_icd::SchemaTotals>,
//       Endpoints, TopicList<>, TopicsOut>(header::VarKeyKind::Key2);
//   static_assert(request_keys_distinct(TABLE));

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "velloc/describe.h"
#include "velloc_rpc/header.h"
#include "velloc_schema/key.h"
#include "velloc_schema/schema.h"

namespace velloc_rpc::server {

using velloc_schema::key::Key;

struct EndpointEntry {
  std::string_view path;
  Key request_key;
  Key response_key;
};

struct TopicEntry {
  std::string_view path;
  Key key;
};

struct DeviceSchemaTable {
  // Every message type the interface uses, primitives aside, in report order.
  std::span<const velloc_schema::schema::NamedType* const> types;
  std::span<const EndpointEntry> endpoints;
  std::span<const TopicEntry> topics_in;   // device-bound
  std::span<const TopicEntry> topics_out;  // host-bound, the schema-data and logging topics too
  // Request keys are folded to this width for matching; every outgoing key is folded to it.
  header::VarKeyKind min_key_width = header::VarKeyKind::Key8;
};

template <class... Es>
struct EndpointList {
  static constexpr std::size_t size = sizeof...(Es);
  static constexpr std::array<EndpointEntry, sizeof...(Es)> ENTRIES{
      EndpointEntry{Es::PATH, Es::REQ_KEY, Es::RESP_KEY}...};
};

template <class... Ts>
struct TopicList {
  static constexpr std::array<TopicEntry, sizeof...(Ts)> ENTRIES{
      TopicEntry{Ts::PATH, Ts::TOPIC_KEY}...};
};

template <velloc::Described... Ts>
struct TypeList {
  static constexpr std::array<const velloc_schema::schema::NamedType*, sizeof...(Ts)> ENTRIES{
      &velloc_schema::schema::named_type_of<Ts>()...};
};

template <class Types, class Endpoints, class TopicsIn, class TopicsOut>
constexpr DeviceSchemaTable make_table(header::VarKeyKind min_key_width) {
  return DeviceSchemaTable{Types::ENTRIES, Endpoints::ENTRIES, TopicsIn::ENTRIES,
                           TopicsOut::ENTRIES, min_key_width};
}

// How many different values the request keys of `table` take when folded to `width`.
constexpr std::size_t distinct_request_folds(const DeviceSchemaTable& table,
                                             header::VarKeyKind width) {
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < table.endpoints.size(); ++i) {
    const header::VarKey k = header::VarKey(table.endpoints[i].request_key).shrunk_to(width);
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) {
      seen = header::VarKey(table.endpoints[j].request_key).shrunk_to(width) == k;
    }
    if (!seen) ++distinct;
  }
  return distinct;
}

// The table's invariant: folded to its own width, no two request keys are equal, so every
// request names at most one endpoint.
constexpr bool request_keys_distinct(const DeviceSchemaTable& table) {
  return distinct_request_folds(table, table.min_key_width) == table.endpoints.size();
}

}  // namespace velloc_rpc::server
