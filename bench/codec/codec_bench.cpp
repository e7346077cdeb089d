// Encode and decode cost and encoded size of velloc, protobuf and CBOR (libcbor) on the same
// records, with memcpy of the velloc bytes as the floor. Prints one table; best of several runs.

#include <cbor.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "records.pb.h"
#include "velloc/de.h"
#include "velloc/ser.h"
#include "velloc/uuid.h"
#include "velloc_rpc/host_client/schema_report.h"

namespace {

using velloc::Kind;
using velloc::VariantShape;
using velloc_rpc::host_client::SchemaReport;
using velloc_schema::key::Key;
using velloc_schema::schema::owned::OwnedNamedType;
using velloc_schema::schema::owned::OwnedNamedValue;
using Bytes = std::vector<std::uint8_t>;

// ---- the records, as the service holds them ----

struct TopicRecord {
  std::array<std::uint8_t, 8> serial{};
  std::string path;
  Key key;
  velloc::Uuid id;
  std::vector<std::uint8_t> body;
};

// The protobuf and CBOR encoders write these enums as their integer values, and the Describe
// specialisations below list the names in the same order as the enumerators. Reordering or
// inserting an enumerator therefore has to be done in both places.
enum class ConnectionState : std::uint8_t { Disconnected, Connected };
enum class MenuState : std::uint8_t { Info, Logs, Endpoints, Topics, History, Tracing };
struct DeviceInfo {
  std::optional<std::string> usb_serial_number, usb_manufacturer, usb_product;
};
struct DeviceRecord {
  DeviceInfo info;
  std::uint64_t serial = 0;
  std::string name;
  ConnectionState connected = ConnectionState::Disconnected;
  SchemaReport schema;
  MenuState menu_state = MenuState::Info;
};

}  // namespace

// The unnamed namespace is closed before these specialisations because a member template of velloc
// can be specialised only in a scope that encloses velloc, here the global one. The records above
// remain visible by their plain names.
template <>
struct velloc::Describe<TopicRecord>
    : velloc::Struct<"TopicRecord", velloc::field<"serial", &TopicRecord::serial>,
                     velloc::field<"path", &TopicRecord::path>,
                     velloc::field<"key", &TopicRecord::key>, velloc::field<"id", &TopicRecord::id>,
                     velloc::field<"body", &TopicRecord::body>> {};
template <>
struct velloc::Describe<ConnectionState>
    : velloc::UnitEnum<"ConnectionState", "Disconnected", "Connected"> {};
template <>
struct velloc::Describe<MenuState>
    : velloc::UnitEnum<"MenuState", "Info", "Logs", "Endpoints", "Topics", "History", "Tracing"> {};
template <>
struct velloc::Describe<DeviceInfo>
    : velloc::Struct<"DeviceInfo",
                     velloc::field<"usb_serial_number", &DeviceInfo::usb_serial_number>,
                     velloc::field<"usb_manufacturer", &DeviceInfo::usb_manufacturer>,
                     velloc::field<"usb_product", &DeviceInfo::usb_product>> {};
// The described name is DeviceState, which differs from the C++ type name. The fields stand in the
// same order in which cbor_encode writes them, except that CBOR flattens info and schema into its
// outer array.
template <>
struct velloc::Describe<DeviceRecord>
    : velloc::Struct<"DeviceState", velloc::field<"info", &DeviceRecord::info>,
                     velloc::field<"serial", &DeviceRecord::serial>,
                     velloc::field<"name", &DeviceRecord::name>,
                     velloc::field<"connected", &DeviceRecord::connected>,
                     velloc::field<"schema", &DeviceRecord::schema>,
                     velloc::field<"menu_state", &DeviceRecord::menu_state>> {};

namespace {

OwnedNamedType leaf(const char* name, Kind k) { return {name, {k, {}, {}, {}}}; }

// Builds the same device on every run, so sizes and timings can be compared between runs. Types go
// into the report before endpoints and topics, because those are added by key alone while the
// encoders later read full types from their entries.
DeviceRecord make_device() {
  DeviceRecord d;
  d.info = {"A1B2C3D4", "Tarnwick Labs", "Sensor board"};
  d.serial = 0x1234'5678'9abc'def0ull;
  d.name = "sensor-kitchen";
  d.connected = ConnectionState::Connected;
  // 12 device types on top of the 18 standard ones.
  for (int i = 0; d.schema.types.size() < 30; ++i) {
    // The index is part of each name, so no two of the generated types are equal and each insert
    // adds one. Starting from 18 types, i runs from 0 to 11: the four values 2, 5, 8 and 11 give
    // enums, the other eight give structs.
    OwnedNamedType t;
    if (i % 3 == 2) {
      t = {"Mode" + std::to_string(i), {Kind::Enum, {}, {}, {}}};
      // One variant of each kind is added: no payload, a payload in elems, and a payload in
      // fields. Together they make the recursive converters walk both payload lists.
      t.ty.variants.push_back({"Off", {VariantShape::Unit, {}, {}}});
      t.ty.variants.push_back({"Level", {VariantShape::Newtype, {leaf("u8", Kind::U8)}, {}}});
      t.ty.variants.push_back({"Range",
                               {VariantShape::Struct,
                                {},
                                {{"lo", leaf("f32", Kind::F32)}, {"hi", leaf("f32", Kind::F32)}}}});
    } else {
      t = {"Reading" + std::to_string(i), {Kind::Struct, {}, {}, {}}};
      t.ty.fields = {
          {"timestamp", leaf("u64", Kind::U64)},
          {"value", leaf("f64", Kind::F64)},
          {"label", {"Option<T>", {Kind::Option, {leaf("String", Kind::String)}, {}, {}}}},
          {"channel", leaf("u8", Kind::U8)}};
    }
    d.schema.types.insert(std::move(t));
  }
  // The types are copied into a vector so that they can be picked by position. Positions follow
  // the iteration order of the report's container, not necessarily the order of insertion, and the
  // highest one used below is 26 of 0 to 29.
  std::vector<OwnedNamedType> ts(d.schema.types.begin(), d.schema.types.end());
  for (int i = 0; i < 4; ++i) {
    std::string path = "sensor/endpoint/" + std::to_string(i);
    // The key is derived from both path and type, so each endpoint gets its own request key from
    // ts[18] to ts[21]. The response keys share the type ts[8] but still differ by path.
    Key req = velloc_schema::key::key_of(path, ts[18 + i]);
    Key resp = velloc_schema::key::key_of(path, ts[8]);
    d.schema.add_endpoint(path, req, resp);
  }
  for (int i = 0; i < 3; ++i) {
    std::string path = "sensor/topic/" + std::to_string(i);
    d.schema.add_topic_out(path, velloc_schema::key::key_of(path, ts[22 + i]));
  }
  d.schema.add_topic_in("sensor/config", velloc_schema::key::key_of("sensor/config", ts[26]));
  d.menu_state = MenuState::Endpoints;
  return d;
}

// Fills every field with fixed values. As 31 is odd, i * 31 modulo 256 takes each byte value
// exactly once over the 256 body bytes; for example i = 9 gives 279, stored as 23.
TopicRecord make_topic() {
  TopicRecord t;
  t.serial = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  t.path = "sensor/topic/temperature";
  t.key = Key::from_u64(0x8badaafeee59c6e5ull);
  for (std::uint8_t i = 0; i < 16; ++i) t.id.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  t.body.resize(256);
  for (std::size_t i = 0; i < 256; ++i) t.body[i] = static_cast<std::uint8_t>(i * 31);
  return t;
}

// Generates a repeatable pseudo-random list; the unsigned arithmetic wraps modulo 2^32 by
// definition.
std::vector<std::uint32_t> make_list() {
  std::vector<std::uint32_t> v(1000);
  std::uint32_t x = 12345;
  for (auto& e : v) {
    x = x * 1103515245u + 12345u;
    // The shift is 0 to 23 bits, so integers of several encoded widths occur. The first step gives
    // x = 3554416254, whose remainder by 24 is 6, so the first element is 3554416254 >> 6 =
    // 55537753.
    e = x >> (x % 24);  // a spread of magnitudes
  }
  return v;
}

// ---- protobuf mirrors ----

void to_proto(const OwnedNamedType& t, codec_bench::Schema* p);
// Calls to_proto for the field's type, which calls back here for nested fields; that is why
// to_proto is declared first. The submessage from mutable_ty() belongs to its parent and is filled
// in place, without a copy.
void to_proto_field(const OwnedNamedValue& f, codec_bench::Field* p) {
  p->set_name(f.name);
  to_proto(f.ty, p->mutable_ty());
}
// Copies the type tree depth first and stops at types whose three lists are empty. The target must
// be a fresh message, since the add_ calls append to whatever is already there.
void to_proto(const OwnedNamedType& t, codec_bench::Schema* p) {
  p->set_name(t.name);
  p->set_kind(static_cast<std::uint32_t>(t.ty.kind));
  for (const auto& c : t.ty.children) to_proto(c, p->add_children());
  for (const auto& f : t.ty.fields) to_proto_field(f, p->add_fields());
  for (const auto& v : t.ty.variants) {
    auto* pv = p->add_variants();
    pv->set_name(v.name);
    pv->set_shape(static_cast<std::uint32_t>(v.ty.shape));
    for (const auto& e : v.ty.elems) to_proto(e, pv->add_elems());
    for (const auto& f : v.ty.fields) to_proto_field(f, pv->add_fields());
  }
}

// Needs all three info strings to be present, as make_device leaves them, because they are
// dereferenced without a test. The CBOR path, in contrast, writes null for an absent string.
codec_bench::DeviceRecord device_proto(const DeviceRecord& d) {
  codec_bench::DeviceRecord p;
  p.set_usb_serial_number(*d.info.usb_serial_number);
  p.set_usb_manufacturer(*d.info.usb_manufacturer);
  p.set_usb_product(*d.info.usb_product);
  p.set_serial(d.serial);
  p.set_name(d.name);
  p.set_connected(static_cast<std::uint32_t>(d.connected));
  for (const auto& t : d.schema.types) to_proto(t, p.add_types());
  // Topics in and out have the same layout, so one body serves both; the add callable decides
  // which repeated field of the message grows.
  auto topics = [](const auto& list, auto add) {
    for (const auto& t : list) {
      auto* pt = add();
      pt->set_path(t.path);
      pt->set_key(t.key.to_u64());
      to_proto(t.ty, pt->mutable_ty());
    }
  };
  topics(d.schema.topics_in, [&] { return p.add_topics_in(); });
  topics(d.schema.topics_out, [&] { return p.add_topics_out(); });
  for (const auto& e : d.schema.endpoints) {
    auto* pe = p.add_endpoints();
    pe->set_path(e.path);
    pe->set_req_key(e.req_key.to_u64());
    to_proto(e.req_ty, pe->mutable_req_ty());
    pe->set_resp_key(e.resp_key.to_u64());
    to_proto(e.resp_ty, pe->mutable_resp_ty());
  }
  p.set_menu_state(static_cast<std::uint32_t>(d.menu_state));
  return p;
}

// ---- CBOR, from and to the same C++ records ----

class CborOut {
 public:
  // Clearing drops the old contents but keeps the capacity, so encoding repeatedly into one buffer
  // stops allocating once it is large enough. The buffer is held by reference and must outlive
  // this object.
  explicit CborOut(Bytes& b) : b_(b) { b_.clear(); }
  // Appends one CBOR item head by calling a libcbor encoder, which takes its arguments, then a
  // buffer and its size, and returns the number of bytes written. A head takes at most 9 bytes, so
  // 16 bytes of room are enough.
  template <class F, class... A>
  void put(F f, A... a) {
    // Grows in large steps when fewer than 16 bytes are free: an empty buffer reserves 64 bytes,
    // and one with capacity 64 and 60 bytes used reserves 192.
    if (b_.capacity() - b_.size() < 16) b_.reserve(b_.capacity() * 2 + 64);
    std::size_t n = b_.size();
    // The vector is lengthened first so that the encoder writes into live elements, then cut back
    // to what was written. For array(5) on an empty buffer the size goes from 0 to 16 and back to
    // 1.
    b_.resize(n + 16);
    n += f(a..., b_.data() + n, 16);
    b_.resize(n);
  }
  void uint(std::uint64_t v) { put(cbor_encode_uint, v); }
  // Writes only the head of a definite-length array. The caller must follow it with exactly n
  // items, or later items are taken as belonging to the wrong array.
  void array(std::size_t n) { put(cbor_encode_array_start, n); }
  void null() { put(cbor_encode_null); }
  void bytes(const void* p, std::size_t n) {
    put(cbor_encode_bytestring_start, n);
    b_.insert(b_.end(), static_cast<const std::uint8_t*>(p),
              static_cast<const std::uint8_t*>(p) + n);
  }
  void text(const std::string& s) {
    put(cbor_encode_string_start, s.size());
    b_.insert(b_.end(), s.begin(), s.end());
  }
  // An absent string still takes up one item, a null, so the positions of the items after it do
  // not shift.
  void opt_text(const std::optional<std::string>& s) { s ? text(*s) : null(); }

  // Writes a type as [name, kind, children, fields, variants], and each variant as [name, shape,
  // elems, fields]. cbor_schema reads these by index, so both must change together. Empty lists
  // are written too: a leaf named "u8" with a kind value below 24 takes 8 bytes, three of them
  // empty arrays.
  void schema(const OwnedNamedType& t) {
    array(5);
    text(t.name);
    uint(static_cast<std::uint64_t>(t.ty.kind));
    array(t.ty.children.size());
    for (const auto& c : t.ty.children) schema(c);
    fields(t.ty.fields);
    array(t.ty.variants.size());
    for (const auto& v : t.ty.variants) {
      array(4);
      text(v.name);
      uint(static_cast<std::uint64_t>(v.ty.shape));
      array(v.ty.elems.size());
      for (const auto& e : v.ty.elems) schema(e);
      fields(v.ty.fields);
    }
  }
  void fields(const std::vector<OwnedNamedValue>& fs) {
    array(fs.size());
    for (const auto& f : fs) {
      array(2);
      text(f.name);
      schema(f.ty);
    }
  }

 private:
  Bytes& b_;
};

// Writes the five items that the matching cbor_decode reads by index. For the record of make_topic
// that is 1 byte of array head, 9 for serial, 26 for the 24-character path, 9 for the key, 17 for
// the id and 259 for the body, 321 bytes in all.
void cbor_encode(const TopicRecord& t, Bytes& out) {
  CborOut o(out);
  o.array(5);
  o.bytes(t.serial.data(), 8);
  o.text(t.path);
  o.uint(t.key.to_u64());
  o.bytes(t.id.bytes.data(), 16);
  o.bytes(t.body.data(), t.body.size());
}

void cbor_encode(const DeviceRecord& d, Bytes& out) {
  CborOut o(out);
  // The eleven items are the three info strings, serial, name, connected, types, topics in, topics
  // out, endpoints and menu_state. The decoder finds them at indexes 0 to 10.
  o.array(11);
  o.opt_text(d.info.usb_serial_number);
  o.opt_text(d.info.usb_manufacturer);
  o.opt_text(d.info.usb_product);
  o.uint(d.serial);
  o.text(d.name);
  o.uint(static_cast<std::uint64_t>(d.connected));
  o.array(d.schema.types.size());
  for (const auto& t : d.schema.types) o.schema(t);
  // The inbound list has to come first, since the decoder takes it from index 7 and the outbound
  // one from index 8.
  for (const auto* list : {&d.schema.topics_in, &d.schema.topics_out}) {
    o.array(list->size());
    for (const auto& t : *list) {
      o.array(3);
      o.text(t.path);
      o.uint(t.key.to_u64());
      o.schema(t.ty);
    }
  }
  o.array(d.schema.endpoints.size());
  for (const auto& e : d.schema.endpoints) {
    o.array(5);
    o.text(e.path);
    o.uint(e.req_key.to_u64());
    o.schema(e.req_ty);
    o.uint(e.resp_key.to_u64());
    o.schema(e.resp_ty);
  }
  o.uint(static_cast<std::uint64_t>(d.menu_state));
}

void cbor_encode(const std::vector<std::uint32_t>& v, Bytes& out) {
  CborOut o(out);
  o.array(v.size());
  for (auto e : v) o.uint(e);
}

// The returned items are borrowed from the array and stay valid only while the tree is alive, so
// callers copy out what they need and release nothing but the root.
cbor_item_t* const* items(const cbor_item_t* a) { return cbor_array_handle(a); }
// libcbor does not end its strings with a null byte, so the length has to be passed along with the
// pointer.
std::string text_of(const cbor_item_t* i) {
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(i)), cbor_string_length(i));
}
std::optional<std::string> opt_text_of(const cbor_item_t* i) {
  if (cbor_is_null(i)) return std::nullopt;
  return text_of(i);
}

OwnedNamedType cbor_schema(const cbor_item_t* a);
std::vector<OwnedNamedValue> cbor_fields(const cbor_item_t* a) {
  std::vector<OwnedNamedValue> fs;
  for (std::size_t i = 0; i < cbor_array_size(a); ++i) {
    auto* f = items(a)[i];
    fs.push_back({text_of(items(f)[0]), cbor_schema(items(f)[1])});
  }
  return fs;
}
// Inverse of CborOut::schema, recursing through cbor_fields as well. Kind and shape are cast from
// integers without a range check, so the input must come from that encoder.
OwnedNamedType cbor_schema(const cbor_item_t* a) {
  auto* it = items(a);
  OwnedNamedType t{text_of(it[0]), {}};
  t.ty.kind = static_cast<Kind>(cbor_get_int(it[1]));
  for (std::size_t i = 0; i < cbor_array_size(it[2]); ++i) {
    t.ty.children.push_back(cbor_schema(items(it[2])[i]));
  }
  t.ty.fields = cbor_fields(it[3]);
  for (std::size_t i = 0; i < cbor_array_size(it[4]); ++i) {
    // The inner call finds the i-th variant, which is itself an array, and the outer call opens
    // it; v[0] to v[3] are then its name, shape, elems and fields.
    auto* v = items(items(it[4])[i]);
    velloc_schema::schema::owned::OwnedNamedVariant var{text_of(v[0]), {}};
    var.ty.shape = static_cast<VariantShape>(cbor_get_int(v[1]));
    for (std::size_t k = 0; k < cbor_array_size(v[2]); ++k) {
      var.ty.elems.push_back(cbor_schema(items(v[2])[k]));
    }
    var.ty.fields = cbor_fields(v[3]);
    t.ty.variants.push_back(std::move(var));
  }
  return t;
}

// Declared without a body, so a record type that has no specialisation below fails to build
// instead of being decoded in some default way.
template <class T>
T cbor_decode(const Bytes& b);

// libcbor first builds a tree of items from the bytes, then the fields are copied into the record.
// Both steps, and freeing the tree, count towards the measured decode time. The bytes must be what
// cbor_encode wrote for the same type.
template <>
TopicRecord cbor_decode<TopicRecord>(const Bytes& b) {
  cbor_load_result res;
  cbor_item_t* root = cbor_load(b.data(), b.size(), &res);
  auto* it = items(root);
  TopicRecord t;
  std::memcpy(t.serial.data(), cbor_bytestring_handle(it[0]), 8);
  t.path = text_of(it[1]);
  t.key = Key::from_u64(cbor_get_int(it[2]));
  std::memcpy(t.id.bytes.data(), cbor_bytestring_handle(it[3]), 16);
  auto* body = cbor_bytestring_handle(it[4]);
  t.body.assign(body, body + cbor_bytestring_length(it[4]));
  // Drops the only reference and so frees the whole tree. It has to follow the last copy, because
  // body and the other handles point into that tree.
  cbor_decref(&root);
  return t;
}

template <>
DeviceRecord cbor_decode<DeviceRecord>(const Bytes& b) {
  cbor_load_result res;
  cbor_item_t* root = cbor_load(b.data(), b.size(), &res);
  auto* it = items(root);
  DeviceRecord d;
  d.info = {opt_text_of(it[0]), opt_text_of(it[1]), opt_text_of(it[2])};
  d.serial = cbor_get_int(it[3]);
  d.name = text_of(it[4]);
  d.connected = static_cast<ConnectionState>(cbor_get_int(it[5]));
  // A default-constructed report already holds the standard types, so it is emptied first; the set
  // then ends up with just the decoded types.
  d.schema.types.clear();
  for (std::size_t i = 0; i < cbor_array_size(it[6]); ++i) {
    d.schema.types.insert(cbor_schema(items(it[6])[i]));
  }
  auto topics = [&](const cbor_item_t* a, auto& list) {
    for (std::size_t i = 0; i < cbor_array_size(a); ++i) {
      auto* t = items(items(a)[i]);
      list.push_back({text_of(t[0]), Key::from_u64(cbor_get_int(t[1])), cbor_schema(t[2])});
    }
  };
  topics(it[7], d.schema.topics_in);
  topics(it[8], d.schema.topics_out);
  // Each endpoint is [path, request key, request type, response key, response type], in the order
  // cbor_encode writes them.
  for (std::size_t i = 0; i < cbor_array_size(it[9]); ++i) {
    auto* e = items(items(it[9])[i]);
    d.schema.endpoints.push_back({text_of(e[0]), Key::from_u64(cbor_get_int(e[1])),
                                  cbor_schema(e[2]), Key::from_u64(cbor_get_int(e[3])),
                                  cbor_schema(e[4])});
  }
  d.menu_state = static_cast<MenuState>(cbor_get_int(it[10]));
  cbor_decref(&root);
  return d;
}

template <>
std::vector<std::uint32_t> cbor_decode<std::vector<std::uint32_t>>(const Bytes& b) {
  cbor_load_result res;
  cbor_item_t* root = cbor_load(b.data(), b.size(), &res);
  std::vector<std::uint32_t> v(cbor_array_size(root));
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<std::uint32_t>(cbor_get_int(items(root)[i]));
  }
  cbor_decref(&root);
  return v;
}

// ---- timing ----

volatile std::size_t sink;

// Doubles the iteration count until one run exceeds 20 ms, then times seven runs of that count and
// returns the fastest per-call time. An operation of 100 ns settles at 262144 iterations, about 26
// ms, since 131072 take only 13 ms. The calibration also warms caches and reused buffers.
double ns_per_op(const std::function<void()>& op) {
  std::size_t iters = 1;
  for (;;) {  // calibrate to about 20 ms per run
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < iters; ++i) op();
    auto dt = std::chrono::steady_clock::now() - t0;
    if (dt > std::chrono::milliseconds(20)) break;
    iters *= 2;
  }
  double best = 1e300;
  for (int run = 0; run < 7; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < iters; ++i) op();
    std::chrono::duration<double, std::nano> dt = std::chrono::steady_clock::now() - t0;
    // The minimum is used rather than the mean because interruptions by other work only ever
    // lengthen a run.
    best = std::min(best, dt.count() / static_cast<double>(iters));
  }
  return best;
}

// The column widths must match those of the header printed in main.
void row(const char* record, const char* codec, double enc, double dec, std::size_t size) {
  std::printf("| %-24s | %-9s | %12.1f | %12.1f | %9zu |\n", record, codec, enc, dec, size);
}

// Measures one record with each codec, then prints four rows. The first two template arguments are
// given by the caller and the converter's type is deduced. Each timed operation stores something
// in the volatile sink, a write the compiler may not drop.
template <class T, class P, class ToProto>
void bench(const char* name, const T& value, ToProto to_proto_msg) {
  Bytes buf;
  velloc::ser::serialize_into(buf, value);
  // A separate copy is kept because the encode timing keeps rewriting buf, while decoding, memcpy
  // and the size column need stable bytes.
  const Bytes velloc_bytes = buf;
  double v_enc = ns_per_op([&] {
    buf.clear();
    velloc::ser::serialize_into(buf, value);
    sink = buf.size();
  });
  double v_dec = ns_per_op([&] {
    auto v = velloc::de::from_bytes<T>(velloc_bytes);
    sink = v.has_value();
  });
  // Checks once, outside the timed loop, that decoding succeeds, so a failing decode ends the
  // program before its times are printed. The decoded value is not compared with the original.
  if (!velloc::de::from_bytes<T>(velloc_bytes)) std::abort();

  // The message is built once, outside the timing. Protobuf times therefore cover message to bytes
  // and back, without conversion to or from the C++ record, whereas velloc and CBOR work on the
  // record itself.
  P msg = to_proto_msg(value);
  std::string pb;
  msg.SerializeToString(&pb);
  std::vector<char> pbuf(pb.size());
  double p_enc = ns_per_op([&] {
    std::size_t n = msg.ByteSizeLong();
    if (pbuf.size() < n) pbuf.resize(n);
    msg.SerializeToArray(pbuf.data(), static_cast<int>(n));
    sink = n;
  });
  double p_dec = ns_per_op([&] {
    // A new message is made for every parse, so its allocations and destruction are part of the
    // decode time.
    P m;
    sink = m.ParseFromString(pb);
  });

  Bytes cb;
  cbor_encode(value, cb);
  const Bytes cbor_bytes = cb;
  double c_enc = ns_per_op([&] {
    // No clear is needed here, as CborOut empties the buffer when it is constructed.
    cbor_encode(value, cb);
    sink = cb.size();
  });
  double c_dec = ns_per_op([&] {
    auto v = cbor_decode<T>(cbor_bytes);
    sink = sizeof v;
  });

  Bytes copy(velloc_bytes.size());
  double m = ns_per_op([&] {
    std::memcpy(copy.data(), velloc_bytes.data(), velloc_bytes.size());
    sink = copy[0];
  });

  row(name, "velloc", v_enc, v_dec, velloc_bytes.size());
  row(name, "protobuf", p_enc, p_dec, pb.size());
  row(name, "cbor", c_enc, c_dec, cbor_bytes.size());
  // A copy has no separate encode and decode, so the same time fills both columns.
  row(name, "memcpy", m, m, velloc_bytes.size());
}

}  // namespace

int main() {
  std::printf("| %-24s | %-9s | %12s | %12s | %9s |\n", "record", "codec", "encode ns", "decode ns",
              "bytes");
  // Each dash run is two longer than its column width, for the spaces around the cell: 24 gives
  // 26. The temporary strings live until printf returns, so their c_str() pointers are valid
  // during the call.
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(26, '-').c_str(), std::string(11, '-').c_str(),
              std::string(14, '-').c_str(), std::string(14, '-').c_str(),
              std::string(11, '-').c_str());
  bench<TopicRecord, codec_bench::TopicRecord>("topic key + 256 B body", make_topic(),
                                               [](const TopicRecord& t) {
                                                 codec_bench::TopicRecord p;
                                                 // Binary fields are passed as pointer and length
                                                 // because they may contain zero bytes; the body even
                                                 // starts with one.
                                                 p.set_serial(t.serial.data(), 8);
                                                 p.set_path(t.path);
                                                 p.set_key(t.key.to_u64());
                                                 p.set_id(t.id.bytes.data(), 16);
                                                 p.set_body(t.body.data(), t.body.size());
                                                 return p;
                                               });
  bench<DeviceRecord, codec_bench::DeviceRecord>("device, 30-type report", make_device(),
                                                 device_proto);
  bench<std::vector<std::uint32_t>, codec_bench::U32List>("1000 x u32", make_list(),
                                                          [](const std::vector<std::uint32_t>& v) {
                                                            codec_bench::U32List p;
                                                            for (auto e : v) p.add_values(e);
                                                            return p;
                                                          });
  return 0;
}
