/*
 * Writes REST replies as JSON by appending to one string, and converts 64-bit keys to and from hex
 * text. Small append functions build on each other: strings and arrays at the bottom, then schema
 * trees, then topics, endpoints and whole reports. The tree writers call each other recursively,
 * as a type may contain further types. Reports exist in a REST form and a stored form; shared
 * templates write both, with overloads of write_key covering their different key types.
 */
#include "icd/rest.h"

#include <array>

#include "icd/rest_bodies.h"

namespace tarnwick_api_icd::rest {

// Gives 0 to 15, or -1 for any other character; 'b' and 'B' both give 1 + 10 = 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts either letter case, one leading '+' and any number of leading zeros, so "+1F" gives 31.
// A lone "+" has to be refused up front, since stripping it would leave nothing to loop over and
// yield 0. A '-' before digits fails as a non-digit.
std::optional<std::uint64_t> parse_hex64(std::string_view text) {
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    // Tested before the shift, which would push the top digit out unnoticed. Leading zeros leave
    // those four bits at 0, so a long text of zeros ending in 1 still parses as 1.
    if (value >> 60 != 0) return std::nullopt;  // a 17th significant digit
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return value;
}

namespace {

// The 16 digits of hex64_text, written at `at`.
void write_hex64(char* at, std::uint64_t value) {
  // Upper case, unlike the digits in write_escape.
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  // Fills from the right, one digit for every four bits: 0x1F puts 'F' at 15, '1' at 14 and '0' in
  // the rest. The caller must provide 16 writable bytes; no terminator is added.
  for (std::size_t i = 16; i-- > 0; value >>= 4) at[i] = DIGITS[value & 0xF];
}

}  // namespace

// The length is fixed at 16, zeros included, and parse_hex64 reads the text back to the same
// value.
std::string hex64_text(std::uint64_t value) {
  std::string out(16, '0');
  write_hex64(out.data(), value);
  return out;
}

namespace {

// The escape of a byte that a JSON string cannot hold as it is.
void write_escape(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
  }
}

}  // namespace

// The bytes between escapes go out as whole runs, not one by one.
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Start of the bytes not yet written out.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // escape them, breaking UTF-8 text apart.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For a"b the quote at index 1 first flushes a, then its escape is written and the run
    // restarts at 2, leaving b for the tail.
    out += s.substr(run, i - run);
    write_escape(out, c);
    run = i + 1;
  }
  // If the last byte was escaped, run equals the size and substr gives an empty view.
  out += s.substr(run);
  out.push_back('"');
}

namespace {

// Items of any range (a vector, the stored type set) as a JSON array.
template <class Items, class Each>
void append_array(std::string& out, const Items& items, Each each) {
  // An empty range comes out as [], since commas are written only before the second and later
  // items.
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    each(out, item);
  }
  out.push_back(']');
}

// Keeps an absent value (null) apart from an empty string ("").
void append_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

// Every member is written each time, with null for an absent manufacturer or product, so clients
// see a fixed set of names.
void append_json(std::string& out, const DeviceData& d) {
  out += "{\"serial\":";
  append_json_string(out, d.serial);
  out += ",\"name\":";
  append_json_string(out, d.name);
  out += ",\"is_connected\":";
  out += d.is_connected ? "true" : "false";
  out += ",\"manufacturer\":";
  append_optional(out, d.manufacturer);
  out += ",\"product\":";
  append_optional(out, d.product);
  out.push_back('}');
}

std::string to_json(const std::vector<DeviceData>& list) {
  std::string out;
  append_array(out, list, [](std::string& o, const DeviceData& d) { append_json(o, d); });
  return out;
}

namespace foreign {

// Goes through hex64_text, so equal keys get equal text.
Key Key::from(const velloc_schema::key::Key& k) { return Key{hex64_text(k.to_u64())}; }

// Hands the client's key back unchanged as the error, so the caller can still quote it. The move
// is harmless to the result because parsing has finished by then.
std::expected<velloc_schema::key::Key, Key> parse(Key key) {
  const std::optional<std::uint64_t> value = parse_hex64(key.text);
  if (!value) return std::unexpected(std::move(key));
  return velloc_schema::key::Key::from_u64(*value);
}

std::string debug_string(const Key& key) { return "Key(\"" + key.text + "\")"; }

namespace schema {
namespace {

using velloc::Kind;
using velloc::VariantShape;
using velloc_schema::schema::owned::kind_name;

// Calls back into append_json for the value's type, which closes the recursion through structs.
void append_named_value(std::string& out, const OwnedNamedValue& v) {
  out += "{\"name\":";
  append_json_string(out, v.name);
  out += ",\"ty\":";
  append_json(out, v.ty);
  out.push_back('}');
}

void append_types(std::string& out, const std::vector<OwnedNamedType>& items) {
  append_array(out, items, [](std::string& o, const OwnedNamedType& t) { append_json(o, t); });
}

void append_values(std::string& out, const std::vector<OwnedNamedValue>& items) {
  append_array(out, items, append_named_value);
}

// A unit variant is a bare string and returns early, skipping the closing brace; the other shapes
// are objects with one member named after the shape.
void append_variant_shape(std::string& out, const OwnedDataModelVariant& v) {
  switch (v.shape) {
    case VariantShape::Unit:
      out += "\"UnitVariant\"";
      return;
    case VariantShape::Newtype:
      out += "{\"NewtypeVariant\":";
      append_json(out, v.child());
      break;
    case VariantShape::Tuple:
      out += "{\"TupleVariant\":";
      append_types(out, v.elems);
      break;
    case VariantShape::Struct:
      out += "{\"StructVariant\":";
      append_values(out, v.fields);
      break;
  }
  out.push_back('}');
}

void append_variant(std::string& out, const OwnedNamedVariant& v) {
  out += "{\"name\":";
  append_json_string(out, v.name);
  out += ",\"ty\":";
  append_variant_shape(out, v.ty);
  out.push_back('}');
}

// Kinds without inner types are written as a quoted name and return from the first switch; the
// rest become an object with the kind's name as its only member. A new kind with inner types must
// be added to both switches: left out of the first it loses its contents, and left out of the
// second it is written as an enum.
void append_kind(std::string& out, const OwnedDataModelType& d) {
  const std::string_view name = kind_name(d.kind);
  switch (d.kind) {
    case Kind::Option:
    case Kind::NewtypeStruct:
    case Kind::Seq:
    case Kind::Tuple:
    case Kind::TupleStruct:
    case Kind::Map:
    case Kind::Struct:
    case Kind::Enum:
      break;
    default:
      out.push_back('"');
      out += name;
      out.push_back('"');
      return;
  }
  out += "{\"";
  out += name;
  out += "\":";
  switch (d.kind) {
    case Kind::Option:
    case Kind::NewtypeStruct:
    case Kind::Seq:
      append_json(out, d.child());
      break;
    case Kind::Tuple:
    case Kind::TupleStruct:
      append_types(out, d.children);
      break;
    case Kind::Map:
      out += "{\"key\":";
      append_json(out, d.key());
      out += ",\"val\":";
      append_json(out, d.val());
      out.push_back('}');
      break;
    case Kind::Struct:
      append_values(out, d.fields);
      break;
    default:  // Enum
      append_array(out, d.variants, append_variant);
      break;
  }
  out.push_back('}');
}

}  // namespace

// Trees are at most MAX_SCHEMA_DEPTH deep (every decoder refuses deeper ones), which bounds the
// recursion here.
void append_json(std::string& out, const OwnedNamedType& t) {
  out += "{\"name\":";
  append_json_string(out, t.name);
  out += ",\"ty\":";
  append_kind(out, t.ty);
  out.push_back('}');
}

}  // namespace schema

namespace {

// A key is written as its text: a client's as given, a stored one as Key::from makes it.
void write_key(std::string& out, const Key& k) { append_json_string(out, k.text); }

// Room for 16 digits and two quotes. Hex digits need no escaping, so this yields the same text as
// Key::from followed by the other overload, without building a string.
void write_key(std::string& out, const velloc_schema::key::Key& k) {
  std::array<char, 18> text;
  text.front() = '"';
  write_hex64(text.data() + 1, k.to_u64());
  text.back() = '"';
  out += std::string_view(text.data(), text.size());
}

// The topics and endpoints of a report, as REST clients see them or as they are stored.
template <class Topic>
void write_topic(std::string& out, const Topic& t) {
  out += "{\"path\":";
  append_json_string(out, t.path);
  out += ",\"key\":";
  write_key(out, t.key);
  out += ",\"ty\":";
  schema::append_json(out, t.ty);
  out.push_back('}');
}

// The type of the keys selects the write_key overload, so one template serves both forms of
// endpoint.
template <class Endpoint>
void write_endpoint(std::string& out, const Endpoint& e) {
  out += "{\"path\":";
  append_json_string(out, e.path);
  out += ",\"req_key\":";
  write_key(out, e.req_key);
  out += ",\"req_ty\":";
  schema::append_json(out, e.req_ty);
  out += ",\"resp_key\":";
  write_key(out, e.resp_key);
  out += ",\"resp_ty\":";
  schema::append_json(out, e.resp_ty);
  out.push_back('}');
}

// Works on either form of report because append_array needs only a range, be it a vector or the
// stored set. The writers are instantiated by name, as a bare template name could not be deduced
// as the callback.
template <class Report>
void write_report(std::string& out, const Report& r) {
  out += "{\"types\":";
  append_array(out, r.types,
               [](std::string& o, const schema::OwnedNamedType& t) { schema::append_json(o, t); });
  out += ",\"topics_in\":";
  append_array(out, r.topics_in, write_topic<typename decltype(r.topics_in)::value_type>);
  out += ",\"topics_out\":";
  append_array(out, r.topics_out, write_topic<typename decltype(r.topics_out)::value_type>);
  out += ",\"endpoints\":";
  append_array(out, r.endpoints, write_endpoint<typename decltype(r.endpoints)::value_type>);
  out.push_back('}');
}

// What a report's JSON is given at first: a usual device's fits, so the reply is written without
// growing it (counting it exactly first costs more than the few regrowths it saves).
constexpr std::size_t REPORT_ROOM = 2048;

// The reserved room is only a starting size; a longer report still grows the string.
template <class Report>
std::string report_json(const Report& r) {
  std::string out;
  out.reserve(REPORT_ROOM);
  write_report(out, r);
  return out;
}

TopicReport topic_of(const velloc_rpc::host_client::TopicReport& t) {
  return TopicReport{t.path, Key::from(t.key), t.ty};
}

}  // namespace

// The stored set holds distinct trees and the copy keeps every detail, so every member arrives.
SchemaReport SchemaReport::from(const velloc_rpc::host_client::SchemaReport& stored) {
  SchemaReport r;
  // Copies in the set's iteration order, so both report forms list their types alike.
  r.types.assign(stored.types.begin(), stored.types.end());
  for (const auto& t : stored.topics_in) r.topics_in.push_back(topic_of(t));
  for (const auto& t : stored.topics_out) r.topics_out.push_back(topic_of(t));
  for (const auto& e : stored.endpoints) {
    r.endpoints.push_back(
        EndpointReport{e.path, Key::from(e.req_key), e.req_ty, Key::from(e.resp_key), e.resp_ty});
  }
  return r;
}

void append_json(std::string& out, const SchemaReport& r) { write_report(out, r); }

std::string to_json(const SchemaReport& r) { return report_json(r); }

// Writes the stored report directly, giving the same text as converting it with SchemaReport::from
// first, but without copying the trees.
std::string to_json(const velloc_rpc::host_client::SchemaReport& stored) {
  return report_json(stored);
}

}  // namespace foreign

// The key's text is quoted and escaped, whereas the body goes in as the JSON that dump returns, so
// clients receive a nested value and not a string.
std::string to_json(const ProxyResponseOk& r) {
  std::string out = "{\"resp_key\":";
  append_json_string(out, r.resp_key.text);
  out += ",\"seq_no\":" + std::to_string(r.seq_no) + ",\"body\":" + r.body.dump() + "}";
  return out;
}

}  // namespace tarnwick_api_icd::rest
