#include "icd/rest.h"

#include <array>

#include "icd/rest_bodies.h"

namespace tarnwick_api_icd::rest {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint64_t> parse_hex64(std::string_view text) {
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    if (value >> 60 != 0) return std::nullopt;  // a 17th significant digit
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return value;
}

namespace {

// The 16 digits of hex64_text, written at `at`.
void write_hex64(char* at, std::uint64_t value) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  for (std::size_t i = 16; i-- > 0; value >>= 4) at[i] = DIGITS[value & 0xF];
}

}  // namespace

std::string hex64_text(std::uint64_t value) {
  std::string out(16, '0');
  write_hex64(out.data(), value);
  return out;
}

namespace {

// What a writer below would append, counted: a reply is sized once before it is written.
struct JsonLength {
  std::size_t n = 0;
  void push_back(char) { ++n; }
  JsonLength& operator+=(std::string_view s) {
    n += s.size();
    return *this;
  }
};

template <class Out>
void write_json_string(Out& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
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
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) { write_json_string(out, s); }

namespace {

// Items of any range (a vector, the stored type set) as a JSON array.
template <class Out, class Items, class Each>
void append_array(Out& out, const Items& items, Each each) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    each(out, item);
  }
  out.push_back(']');
}

void append_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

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

Key Key::from(const velloc_schema::key::Key& k) { return Key{hex64_text(k.to_u64())}; }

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

template <class Out>
void write_type(Out& out, const OwnedNamedType& t);

template <class Out>
void write_named_value(Out& out, const OwnedNamedValue& v) {
  out += "{\"name\":";
  write_json_string(out, v.name);
  out += ",\"ty\":";
  write_type(out, v.ty);
  out.push_back('}');
}

template <class Out>
void write_types(Out& out, const std::vector<OwnedNamedType>& items) {
  append_array(out, items, [](Out& o, const OwnedNamedType& t) { write_type(o, t); });
}

template <class Out>
void write_values(Out& out, const std::vector<OwnedNamedValue>& items) {
  append_array(out, items, write_named_value<Out>);
}

template <class Out>
void write_variant_shape(Out& out, const OwnedDataModelVariant& v) {
  switch (v.shape) {
    case VariantShape::Unit:
      out += "\"UnitVariant\"";
      return;
    case VariantShape::Newtype:
      out += "{\"NewtypeVariant\":";
      write_type(out, v.child());
      break;
    case VariantShape::Tuple:
      out += "{\"TupleVariant\":";
      write_types(out, v.elems);
      break;
    case VariantShape::Struct:
      out += "{\"StructVariant\":";
      write_values(out, v.fields);
      break;
  }
  out.push_back('}');
}

template <class Out>
void write_variant(Out& out, const OwnedNamedVariant& v) {
  out += "{\"name\":";
  write_json_string(out, v.name);
  out += ",\"ty\":";
  write_variant_shape(out, v.ty);
  out.push_back('}');
}

template <class Out>
void write_kind(Out& out, const OwnedDataModelType& d) {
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
      write_type(out, d.child());
      break;
    case Kind::Tuple:
    case Kind::TupleStruct:
      write_types(out, d.children);
      break;
    case Kind::Map:
      out += "{\"key\":";
      write_type(out, d.key());
      out += ",\"val\":";
      write_type(out, d.val());
      out.push_back('}');
      break;
    case Kind::Struct:
      write_values(out, d.fields);
      break;
    default:  // Enum
      append_array(out, d.variants, write_variant<Out>);
      break;
  }
  out.push_back('}');
}

// Trees are at most MAX_SCHEMA_DEPTH deep (every decoder refuses deeper ones), which bounds the
// recursion here.
template <class Out>
void write_type(Out& out, const OwnedNamedType& t) {
  out += "{\"name\":";
  write_json_string(out, t.name);
  out += ",\"ty\":";
  write_kind(out, t.ty);
  out.push_back('}');
}

}  // namespace

void append_json(std::string& out, const OwnedNamedType& t) { write_type(out, t); }

}  // namespace schema

namespace {

// A key is written as its text: a client's as given, a stored one as Key::from makes it.
template <class Out>
void write_key(Out& out, const Key& k) {
  write_json_string(out, k.text);
}

template <class Out>
void write_key(Out& out, const velloc_schema::key::Key& k) {
  std::array<char, 18> text;
  text.front() = '"';
  write_hex64(text.data() + 1, k.to_u64());
  text.back() = '"';
  out += std::string_view(text.data(), text.size());
}

// The topics and endpoints of a report, as REST clients see them or as they are stored.
template <class Out, class Topic>
void write_topic(Out& out, const Topic& t) {
  out += "{\"path\":";
  write_json_string(out, t.path);
  out += ",\"key\":";
  write_key(out, t.key);
  out += ",\"ty\":";
  schema::write_type(out, t.ty);
  out.push_back('}');
}

template <class Out, class Endpoint>
void write_endpoint(Out& out, const Endpoint& e) {
  out += "{\"path\":";
  write_json_string(out, e.path);
  out += ",\"req_key\":";
  write_key(out, e.req_key);
  out += ",\"req_ty\":";
  schema::write_type(out, e.req_ty);
  out += ",\"resp_key\":";
  write_key(out, e.resp_key);
  out += ",\"resp_ty\":";
  schema::write_type(out, e.resp_ty);
  out.push_back('}');
}

template <class Out, class Report>
void write_report(Out& out, const Report& r) {
  out += "{\"types\":";
  append_array(out, r.types,
               [](Out& o, const schema::OwnedNamedType& t) { schema::write_type(o, t); });
  out += ",\"topics_in\":";
  append_array(out, r.topics_in, write_topic<Out, typename decltype(r.topics_in)::value_type>);
  out += ",\"topics_out\":";
  append_array(out, r.topics_out, write_topic<Out, typename decltype(r.topics_out)::value_type>);
  out += ",\"endpoints\":";
  append_array(out, r.endpoints, write_endpoint<Out, typename decltype(r.endpoints)::value_type>);
  out.push_back('}');
}

// The report's JSON in a string sized once: a schema report is a reply of its own, and growing
// it by doubling would copy it about six times.
template <class Report>
std::string sized_report(const Report& r) {
  JsonLength length;
  write_report(length, r);
  std::string out;
  out.reserve(length.n);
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

std::string to_json(const SchemaReport& r) { return sized_report(r); }

std::string to_json(const velloc_rpc::host_client::SchemaReport& stored) {
  return sized_report(stored);
}

}  // namespace foreign

std::string to_json(const ProxyResponseOk& r) {
  std::string out = "{\"resp_key\":";
  append_json_string(out, r.resp_key.text);
  out += ",\"seq_no\":" + std::to_string(r.seq_no) + ",\"body\":" + r.body.dump() + "}";
  return out;
}

}  // namespace tarnwick_api_icd::rest
