#pragma once
// The REST API's JSON records: the device list entry and the schema report as REST clients see
// it, with schema keys as 16-digit hexadecimal texts.
//
//   std::string out;
//   rest::append_json(out, rest::DeviceData{...});            // compact, members in order
//   rest::foreign::SchemaReport r = rest::foreign::SchemaReport::from(stored.schema);
//   rest::foreign::append_json(out, r);
//   std::string reply = rest::foreign::to_json(stored.schema);  // the same bytes, no copy first
//   auto key = rest::foreign::parse(rest::foreign::Key{"+ff"});   // or the text back, unchanged
//
// Every writer here makes compact JSON (no white space between tokens) with the members of a
// record in declaration order; none of them can fail.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velloc_rpc/host_client/schema_report.h"
#include "velloc_schema/key.h"
#include "velloc_schema/owned.h"

namespace tarnwick_api_icd::rest {

// The one reading of a 64-bit number in hexadecimal text, for device ids and key texts: one
// optional leading "+", then digits of either case, as many as the value fits in 64 bits (leading
// zeros are free). No trimming, no "0x", no minus sign.
std::optional<std::uint64_t> parse_hex64(std::string_view text);
// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_digit(char c);
// Exactly 16 upper-case digits with leading zeros.
std::string hex64_text(std::uint64_t value);

// A text as a JSON string, with the standard escapes.
void append_json_string(std::string& out, std::string_view s);

// One entry of the device list.
struct DeviceData {
  std::string serial;  // 16 upper-case hexadecimal digits
  std::string name;
  bool is_connected = false;
  std::optional<std::string> manufacturer;  // null when absent
  std::optional<std::string> product;       // null when absent
};
void append_json(std::string& out, const DeviceData& d);
std::string to_json(const std::vector<DeviceData>& list);

namespace foreign {

// A schema key as text. Written from a wire key it is the key's eight bytes read as a
// little-endian number, in 16 digits; a client's text may take any form parse_hex64 reads.
struct Key {
  std::string text;

  static Key from(const velloc_schema::key::Key& k);
  friend bool operator==(const Key&, const Key&) = default;
};
// The wire key of a text, or the same text given back when it does not read.
std::expected<velloc_schema::key::Key, Key> parse(Key key);
// Key("0807060504030201")
std::string debug_string(const Key& key);

namespace schema {
// The schema tree as REST clients see it. Its JSON form mirrors the owned tree node for node, so
// the mirror is the owned tree itself, written by the functions below.
using OwnedNamedType = velloc_schema::schema::owned::OwnedNamedType;
using OwnedNamedValue = velloc_schema::schema::owned::OwnedNamedValue;
using OwnedNamedVariant = velloc_schema::schema::owned::OwnedNamedVariant;
using OwnedDataModelType = velloc_schema::schema::owned::OwnedDataModelType;
using OwnedDataModelVariant = velloc_schema::schema::owned::OwnedDataModelVariant;

void append_json(std::string& out, const OwnedNamedType& t);
}  // namespace schema

struct TopicReport {
  std::string path;
  Key key;
  schema::OwnedNamedType ty;
};

struct EndpointReport {
  std::string path;
  Key req_key;
  schema::OwnedNamedType req_ty;
  Key resp_key;
  schema::OwnedNamedType resp_ty;
};

struct SchemaReport {
  // The device's named types, each once, in the stored set's order.
  std::vector<schema::OwnedNamedType> types;
  std::vector<TopicReport> topics_in;
  std::vector<TopicReport> topics_out;
  std::vector<EndpointReport> endpoints;

  static SchemaReport from(const velloc_rpc::host_client::SchemaReport& stored);
};

void append_json(std::string& out, const SchemaReport& r);
std::string to_json(const SchemaReport& r);
// The same JSON as to_json(SchemaReport::from(stored)), written from the stored report itself:
// no copy of its trees.
std::string to_json(const velloc_rpc::host_client::SchemaReport& stored);

}  // namespace foreign
}  // namespace tarnwick_api_icd::rest
