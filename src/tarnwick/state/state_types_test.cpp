/*
 * Pins the stored format of the state records in two ways: the schema trees their types describe,
 * and the exact bytes their values encode to. Small helpers turn a type into text and a value into
 * bytes, and the tests compare these with literals written out by hand, so a renamed field, a
 * moved member or a changed encoding fails here. Decoding is covered by round trips and by
 * malformed input that must give a particular error. The last part runs two readers over the same
 * device records, one decoding everything and one reading just the head, and requires equal
 * results for whole, cut and altered input.
 */
#include "tarnwick/state/state_types.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <tuple>

#include "tarnwick/device_info.h"
#include "tarnwick/state/accessor.h"
#include "velloc/datetime.h"
#include "velloc/de.h"
#include "velloc/ser.h"
#include "velloc_schema/fmt.h"
#include "velloc_schema/owned.h"
#include "velloc_schema/schema.h"

namespace tarnwick {
namespace {

using state::state_types::Serial64;
using Bytes = std::vector<std::uint8_t>;
using velloc::error::Error;

// Converts the static description of T to the owned form first, because that is the form
// debug_string prints. The text spells out every level, so it suits small types; notation_of gives
// a shorter form for the large ones.
template <class T>
std::string schema_text() {
  return velloc_schema::schema::owned::debug_string(
      velloc_schema::schema::owned::OwnedNamedType::from(
          velloc_schema::schema::named_type_of<T>()));
}

// The registry stores these trees and compares them at every start: they are part of the format.
TEST(RecordSchemas, AreTheStoredOnes) {
  // An array has no kind of its own in these trees: it shows as a tuple named "[T; N]" with its
  // element type repeated, here eight times for the eight bytes of a serial.
  const std::string u8 = "OwnedNamedType { name: \"u8\", ty: U8 }";
  EXPECT_EQ(schema_text<Serial64>(),
            "OwnedNamedType { name: \"Serial64\", ty: NewtypeStruct(OwnedNamedType { name: "
            "\"[T; N]\", ty: Tuple([" +
                u8 + ", " + u8 + ", " + u8 + ", " + u8 + ", " + u8 + ", " + u8 + ", " + u8 + ", " +
                u8 + "]) }) }");
  const std::string opt =
      "OwnedNamedType { name: \"Option<T>\", ty: Option(OwnedNamedType { name: \"String\", ty: "
      "String }) }";
  EXPECT_EQ(schema_text<DeviceInfo>(),
            "OwnedNamedType { name: \"DeviceInfo\", ty: Struct([OwnedNamedValue { name: "
            "\"usb_serial_number\", ty: " +
                opt + " }, OwnedNamedValue { name: \"usb_manufacturer\", ty: " + opt +
                " }, OwnedNamedValue { name: \"usb_product\", ty: " + opt + " }]) }");
}

TEST(Serial64, IsTheSerialBigEndianWithNoLength) {
  constexpr Serial64 s = Serial64::from_u64(0x0102030405060708);
  static_assert(s.to_u64() == 0x0102030405060708);
  // The most significant byte comes first, and no length byte precedes the eight. That order is
  // what makes the comparison further down hold: 255 ends in 0, 255 and 256 ends in 1, 0, so they
  // already differ at the seventh byte, where 0 < 1. With the least significant byte first, 256
  // would sort before 255.
  EXPECT_EQ(*velloc::ser::serialize_with_flavor(s), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(velloc::de::from_bytes<Serial64>(Bytes{1, 2, 3}),
            std::unexpected(Error::DeserializeUnexpectedEnd));
  // Keys sort by serial numerically because the bytes do.
  EXPECT_LT(*velloc::ser::serialize_with_flavor(Serial64::from_u64(255)),
            *velloc::ser::serialize_with_flavor(Serial64::from_u64(256)));
}

TEST(DeviceInfo, EncodesThreeOptionalStringsInOrder) {
  EXPECT_EQ(*velloc::ser::serialize_with_flavor(DeviceInfo{}), (Bytes{0, 0, 0}));
  DeviceInfo some{"7", std::nullopt, "ab"};
  // Each option starts with a byte, 1 for present and 0 for absent, and a string with its length:
  // 1, 1, '7' is the serial number "7", the single 0 the absent manufacturer, and 1, 2, 'a', 'b'
  // the product "ab".
  Bytes bytes{1, 1, '7', 0, 1, 2, 'a', 'b'};
  EXPECT_EQ(*velloc::ser::serialize_with_flavor(some), bytes);
  EXPECT_EQ(velloc::de::from_bytes<DeviceInfo>(bytes), some);
}

TEST(DeviceInfo, DecodingFailures) {
  struct Case {
    Bytes bytes;
    Error error;
  };
  // In turn: the input ends before the third option; an option byte is neither 0 nor 1; a string
  // announces five bytes but one is left.
  for (const Case& c :
       {Case{{0, 0}, Error::DeserializeUnexpectedEnd}, Case{{2, 0, 0}, Error::DeserializeBadOption},
        Case{{1, 5, 'a'}, Error::DeserializeUnexpectedEnd}}) {
    EXPECT_EQ(velloc::de::from_bytes<DeviceInfo>(c.bytes), std::unexpected(c.error));
  }
}

// The stored schema trees in a compact notation: a quoted type name, its kind, and its members;
// a tuple of equal elements is written as a count of one element.
std::string notation(const velloc_schema::schema::owned::OwnedNamedType& t);

// Calls notation for each field's type, and notation calls back here for structs and struct
// variants, hence the declaration of notation above. The separator goes before each field but the
// first, so an empty list gives "{}".
std::string members(const std::vector<velloc_schema::schema::owned::OwnedNamedValue>& fields) {
  std::string s = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    s += (i ? "; " : "") + fields[i].name + ": " + notation(fields[i].ty);
  }
  return s + "}";
}

std::string notation(const velloc_schema::schema::owned::OwnedNamedType& t) {
  using velloc::Kind;
  // Indexed by the numeric value of the kind, so the names must stand in the order of
  // velloc::Kind. A kind inserted there without its name here would shift the names after it.
  static constexpr const char* KINDS[] = {
      "Bool",        "I8",        "U8",     "I16",   "I32",        "I64",           "I128", "U16",
      "U32",         "U64",       "U128",   "Usize", "Isize",      "F32",           "F64",  "Char",
      "String",      "ByteArray", "Option", "Unit",  "UnitStruct", "NewtypeStruct", "Seq",  "Tuple",
      "TupleStruct", "Map",       "Struct", "Enum",  "Schema"};
  const auto& d = t.ty;
  std::string s = "\"" + t.name + "\" " + KINDS[static_cast<int>(d.kind)];
  switch (d.kind) {
    case Kind::Option:
    case Kind::NewtypeStruct:
    case Kind::Seq:
      return s + "(" + notation(d.child()) + ")";
    case Kind::Map:
      return s + "(" + notation(d.key()) + ", " + notation(d.val()) + ")";
    // Writes the first element and the count, without comparing the others with it, and needs at
    // least one element. It fits the byte arrays of Serial64 and Key.
    case Kind::Tuple:
      return s + "(" + std::to_string(d.children.size()) + " x " + notation(d.children[0]) + ")";
    case Kind::Struct:
      return s + members(d.fields);
    // Variants are listed in order because their position is what the bytes store: in
    // ObservedState, Ignored comes third and is encoded as 2. A variant without fields is written
    // as its name alone.
    case Kind::Enum: {
      s += "[";
      for (std::size_t i = 0; i < d.variants.size(); ++i) {
        const auto& v = d.variants[i];
        s += (i ? " | " : "") + v.name;
        if (v.ty.shape == velloc::VariantShape::Struct) s += " struct" + members(v.ty.fields);
        if (v.ty.shape == velloc::VariantShape::Newtype) s += "(" + notation(v.ty.child()) + ")";
      }
      return s + "]";
    }
    // Kinds without members, such as U8, String or Schema, end the recursion here.
    default:
      return s;
  }
}

template <class T>
std::string notation_of() {
  return notation(velloc_schema::schema::owned::OwnedNamedType::from(
      velloc_schema::schema::named_type_of<T>()));
}

TEST(RecordSchemas, TableKeysAndValuesAreTheStoredOnes) {
  using namespace state::state_types;
  // Serial64 and Key have the same structure and differ in name alone, so the name in the notation
  // is what catches one being used in place of the other.
  const std::string serial = "\"Serial64\" NewtypeStruct(\"[T; N]\" Tuple(8 x \"u8\" U8))";
  const std::string key = "\"Key\" NewtypeStruct(\"[T; N]\" Tuple(8 x \"u8\" U8))";
  const std::string uuid = "\"Uuid\" ByteArray";
  const std::string str = "\"String\" String";
  const std::string opt = "\"Option<T>\" Option(" + str + ")";
  const std::string info = "\"DeviceInfo\" Struct{usb_serial_number: " + opt +
                           "; usb_manufacturer: " + opt + "; usb_product: " + opt + "}";
  const std::string schema = "\"OwnedNamedType\" Schema";
  const std::string topic =
      "\"TopicReport\" Struct{path: " + str + "; key: " + key + "; ty: " + schema + "}";
  struct Case {
    std::string actual, expected;
  };
  const Case cases[] = {
      {notation_of<velloc::Uuid>(), uuid},
      {notation_of<LogKey>(), "\"LogKey\" Struct{serial: " + serial + "; id: " + uuid + "}"},
      {notation_of<TopicKey>(), "\"TopicKey\" Struct{serial: " + serial + "; path: " + str +
                                    "; key: " + key + "; id: " + uuid + "}"},
      {notation_of<EndpointKey>(), "\"EndpointKey\" Struct{serial: " + serial + "; path: " + str +
                                       "; pair_id: " + uuid + "; key: " + key +
                                       "; seq_no: \"u32\" U32; msg_id: " + uuid + "}"},
      {notation_of<std::string>(), str},
      {notation_of<std::vector<std::uint8_t>>(), "\"Vec<T>\" Seq(\"u8\" U8)"},
      {notation_of<ObservedDevice>(),
       "\"ObservedDevice\" Struct{info: " + info +
           "; state: \"ObservedState\" Enum[Disconnected | Observed | Ignored struct{until: "
           "\"DateTime\" String} | Connecting | ManagedConnected]}"},
      {notation_of<DeviceState>(),
       "\"DeviceState\" Struct{info: " + info + "; serial: \"u64\" U64; name: " + str +
           "; connected: \"ConnectionState\" Enum[Disconnected | Connected]; schema: "
           "\"SchemaReport\" Struct{types: \"HashSet<K>\" Seq(" +
           schema + "); topics_in: \"Vec<T>\" Seq(" + topic + "); topics_out: \"Vec<T>\" Seq(" +
           topic + "); endpoints: \"Vec<T>\" Seq(\"EndpointReport\" Struct{path: " + str +
           "; req_key: " + key + "; req_ty: " + schema + "; resp_key: " + key +
           "; resp_ty: " + schema +
           "})}; menu_state: \"MenuState\" Enum[Info | Logs | Endpoints | Topics | History | "
           "Tracing]}"},
      {notation_of<Certificates>(),
       "\"Certificates\" Struct{ca_cert: " + str + "; cert_key: " + str + "}"},
  };
  // EXPECT rather than ASSERT, so one run shows all the types whose trees changed.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Fills the id with 16 consecutive values, 0xA0 to 0xAF for uuid_of(0xA0), so that a swapped or
// missing byte shows. The cast wraps past 0xFF to 0.
velloc::Uuid uuid_of(std::uint8_t first) {
  velloc::Uuid u;
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(first + i);
  return u;
}

// Takes the bytes out of the result without checking it, so v must be a value that encodes
// successfully.
template <class T>
Bytes bytes_of(const T& v) {
  return *velloc::ser::serialize_with_flavor(v);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RecordBytes, KeysAndValues) {
  using namespace state::state_types;
  const velloc::Uuid a = uuid_of(0xA0), b = uuid_of(0xB0);
  // Unlike a serial, an id is written with its length first: 0x10 is 16, the number of bytes that
  // follow.
  const Bytes id_a = cat({{0x10}, Bytes(a.bytes.begin(), a.bytes.end())});
  const Bytes id_b = cat({{0x10}, Bytes(b.bytes.begin(), b.bytes.end())});
  // A key is written with its least significant byte first, the reverse of Serial64, so this
  // number gives the bytes 1 to 8 in rising order.
  const auto key = velloc_schema::key::Key::from_u64(0x0807060504030201);
  const Bytes key_bytes{1, 2, 3, 4, 5, 6, 7, 8};
  DeviceState device;
  device.info.usb_manufacturer = "M";
  device.serial = 300;
  device.name = "n";
  device.connected = ConnectionState::Connected;
  // The expected bytes have a count of zero for the types, so the set is emptied whatever a
  // default report holds.
  device.schema.types.clear();
  device.menu_state = MenuState::Topics;
  struct Case {
    const char* what;
    Bytes actual, expected;
  };
  // Integers other than Serial64 take seven bits per byte, lowest first, with the top bit set
  // while more follow: 300 is 0x2C + 2 * 128, hence 0xAC, 0x02. In the device record, the four
  // zeros after the connection state are the counts of types, incoming topics, outgoing topics and
  // endpoints, and the final 3 is the position of Topics in MenuState. In the ignored device, 2 is
  // the variant and 20 the length of the date-time text.
  const Case cases[] = {
      {"uuid key", bytes_of(a), id_a},
      {"log key", bytes_of(LogKey{Serial64::from_u64(5), a}),
       cat({{0, 0, 0, 0, 0, 0, 0, 5}, id_a})},
      {"topic key", bytes_of(TopicKey{Serial64::from_u64(0x0102), "a/b", key, a}),
       cat({{0, 0, 0, 0, 0, 0, 1, 2, 3, 'a', '/', 'b'}, key_bytes, id_a})},
      {"endpoint key", bytes_of(EndpointKey{Serial64::from_u64(1), "p", a, key, 300, b}),
       cat({{0, 0, 0, 0, 0, 0, 0, 1, 1, 'p'}, id_a, key_bytes, {0xAC, 0x02}, id_b})},
      {"device with an empty schema report",
       bytes_of(device),
       {0, 1, 1, 'M', 0, 0xAC, 0x02, 1, 'n', 1, 0, 0, 0, 0, 3}},
      {"observed, ignored",
       bytes_of(ObservedDevice{
           {}, observed_state::Ignored{*velloc::parse_rfc3339("2024-05-01T12:00:00Z")}}),
       cat({{0, 0, 0, 2, 20}, Bytes{'2', '0', '2', '4', '-', '0', '5', '-', '0', '1',
                                    'T', '1', '2', ':', '0', '0', ':', '0', '0', 'Z'}})},
      {"observed, managed",
       bytes_of(ObservedDevice{{"s", {}, {}}, observed_state::ManagedConnected{}}),
       {1, 1, 's', 0, 0, 4}},
      {"certificates", bytes_of(Certificates{"c", "k"}), {1, 'c', 1, 'k'}},
      {"log line", bytes_of(std::string("hi")), {2, 'h', 'i'}},
      {"empty body", bytes_of(Bytes{}), {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(RecordBytes, RoundTripAndRejections) {
  using namespace state::state_types;
  // Given with an offset of two hours: 14:00+02:00 is the instant 12:00Z, which the decoded value
  // is compared with below.
  ObservedDevice ignored{
      {"s", "m", {}}, observed_state::Ignored{*velloc::parse_rfc3339("2024-05-01T14:00:00+02:00")}};
  auto back = velloc::de::from_bytes<ObservedDevice>(bytes_of(ignored));
  // ASSERT, because the next lines dereference the result.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ignored);
  EXPECT_EQ(std::get<observed_state::Ignored>(back->state).until,
            *velloc::parse_rfc3339("2024-05-01T12:00:00Z"));

  struct Case {
    const char* what;
    Bytes bytes;
    Error error;
  };
  // Three zeros stand for an empty DeviceInfo, so the fourth byte selects the state; the variants
  // run from 0 to 4, which makes 5 the first invalid one. The text "now" is a well-formed string
  // of length 3 and fails later, when it is parsed as a date-time.
  for (const Case& c : {
           Case{"observed state 5", {0, 0, 0, 5}, Error::DeCustom},
           Case{"option byte 2", {2, 0, 0, 1}, Error::DeserializeBadOption},
           Case{"date-time that does not parse", {0, 0, 0, 2, 3, 'n', 'o', 'w'}, Error::DeCustom},
       }) {
    EXPECT_EQ(velloc::de::from_bytes<ObservedDevice>(c.bytes).error(), c.error) << c.what;
  }
  // The bytes are three absent options, serial 1, an empty name, then the connection state, where
  // 0 and 1 are the valid values. The next case goes on with state 1 and four zero counts to reach
  // the menu state, valid from 0 to 5.
  EXPECT_EQ(velloc::de::from_bytes<DeviceState>(Bytes{0, 0, 0, 1, 0, 2}).error(), Error::DeCustom)
      << "connection state 2";
  EXPECT_EQ(velloc::de::from_bytes<DeviceState>(Bytes{0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 6}).error(),
            Error::DeCustom)
      << "menu state 6";
}

// Option<...<u8>> with `depth` nested named types.
velloc_schema::schema::owned::OwnedNamedType nested(std::size_t depth) {
  using velloc_schema::schema::owned::OwnedNamedType;
  OwnedNamedType t{"u8", {velloc::Kind::U8, {}, {}, {}}};
  // Starts at 1 because the innermost u8 counts as a level: nested(1) is u8 alone, and nested(3)
  // is two options around it.
  for (std::size_t i = 1; i < depth; ++i) {
    OwnedNamedType option{"Option<T>", {velloc::Kind::Option, {}, {}, {}}};
    option.ty.children.push_back(std::move(t));
    t = std::move(option);
  }
  return t;
}

// What a reader of a device record gets from its bytes: the head, and where the read ended; or
// the error.
struct HeadRead {
  std::optional<state::state_types::DeviceHead> head;
  std::size_t end = 0;
  // A successful read leaves this at its default in both readers, so comparing two successes comes
  // down to head and end. For two failures, which have no head and end 0, it is the error that
  // decides.
  Error error = Error::DeserializeUnexpectedEnd;
  friend bool operator==(const HeadRead&, const HeadRead&) = default;
};

// The reference for the comparison: decodes the complete record, then keeps the four fields that a
// head has. The end is worked out from the bytes left over, so trailing data is not counted.
HeadRead whole_record(const Bytes& bytes) {
  auto v = velloc::de::take_from_bytes<state::state_types::DeviceState>(bytes);
  if (!v) return {std::nullopt, 0, v.error()};
  const auto& d = v->first;
  return {state::state_types::DeviceHead{d.info, d.serial, d.name, d.connected},
          bytes.size() - v->second.size()};
}

// The reader under test. The reader's position is a pointer into the input, so the start is
// subtracted to get an offset comparable with whole_record's; on failure the reader itself holds
// the error.
HeadRead checked_head(const Bytes& bytes) {
  velloc::Reader r(bytes);
  state::state_types::DeviceHead head;
  if (!state::accessor::detail::read_head(r, head, state::accessor::Tail::Checked)) {
    return {std::nullopt, 0, r.err};
  }
  return {head, static_cast<std::size_t>(r.pos - bytes.data())};
}

// The device list reads a record's head and only reads past its schema report and menu state: it
// must accept exactly the records that decoding the whole record accepts, fail with the same error
// where that fails, and end where it ends. Every cut and many changed bytes of each record.
TEST(DeviceHead, ReadsWhatDecodingTheWholeRecordReads) {
  using namespace state::state_types;
  using velloc_schema::key::Key;
  using velloc_schema::schema::named_type_of;
  using velloc_schema::schema::owned::OwnedNamedType;
  DeviceState empty_report;
  empty_report.schema.types.clear();
  DeviceState default_report;
  default_report.info = {"sn", "Maker", std::nullopt};
  // Needs 37 bits, so it takes six bytes at seven bits each, and the cuts below also fall inside
  // the number.
  default_report.serial = 0x1234567890;
  // Begins with a no-break space and ends with a tab: both readers must return the name with the
  // same whitespace at its ends.
  default_report.name = "\xc2\xa0spaced name\t";
  default_report.connected = ConnectionState::Connected;
  default_report.menu_state = MenuState::Tracing;
  DeviceState full = default_report;
  full.name = "FULL-1";
  // Chosen for variety: between them, these trees contain structs, an enum with a struct variant,
  // a map, a tuple of unequal elements and nested options, which the head reader has to get past
  // without returning them.
  for (const OwnedNamedType& t :
       {OwnedNamedType::from(named_type_of<ObservedDevice>()),
        OwnedNamedType::from(
            named_type_of<std::map<std::string, std::tuple<std::int8_t, double>>>()),
        nested(4)}) {
    full.schema.types.insert(t);
  }
  full.schema.topics_in.push_back(
      {"in/t", Key::from_u64(1), OwnedNamedType::from(named_type_of<std::optional<bool>>())});
  full.schema.topics_out.push_back(
      {"out/\xe2\x82\xac", Key::from_u64(2), OwnedNamedType::from(named_type_of<LogKey>())});
  full.schema.endpoints.push_back({"ep", Key::from_u64(3), nested(3), Key::from_u64(4),
                                   OwnedNamedType::from(named_type_of<Certificates>())});
  // The request type nests 128 levels and the response type 129. The head reader returns neither
  // tree, yet it must refuse the record with the same error as full decoding.
  DeviceState too_deep = empty_report;
  too_deep.schema.endpoints.push_back(
      {"ep", Key::from_u64(3), nested(128), Key::from_u64(4), nested(129)});

  // The record with two bytes after it checks that both readers stop where the record does, two
  // bytes before the end of the input. Its content is that of the full report, so changing its
  // bytes again would add little.
  const struct {
    const char* what;
    Bytes bytes;
    bool changed;  // also with each byte changed, not only cut
  } records[] = {
      {"empty report", bytes_of(empty_report), true},
      {"default report", bytes_of(default_report), true},
      {"full report", bytes_of(full), true},
      {"full report and bytes after it", cat({bytes_of(full), {7, 7}}), false},
      {"a tree too deep", bytes_of(too_deep), false},
  };
  for (const auto& [what, bytes, changed_too] : records) {
    EXPECT_EQ(checked_head(bytes), whole_record(bytes)) << what << ", whole";
    // Runs from the empty input to one byte short of the record; the complete record is compared
    // just above.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      // Copied into a vector of its own, so that the rest of the record does not lie right behind
      // the cut.
      const Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      ASSERT_EQ(checked_head(part), whole_record(part)) << what << ", cut at " << cut;
    }
    for (std::size_t at = 0; changed_too && at < bytes.size(); ++at) {
      // 0x80 and 0xFF have the top bit set, which in a number means that another byte follows. A
      // change need not make the record invalid: where it still decodes, both readers must find
      // the same head and end.
      for (std::uint8_t b : {0x00, 0x02, 0x1D, 0x80, 0xFF}) {
        // Starts from the intact record each time, so one byte at most differs from it.
        Bytes changed = bytes;
        changed[at] = b;
        ASSERT_EQ(checked_head(changed), whole_record(changed))
            << what << ", byte " << at << " made " << int{b};
      }
    }
  }
  // Agreement alone would also hold if both readers failed on everything. These two lines fix the
  // outcome itself: the deep record fails with this error, and the full one decodes.
  EXPECT_EQ(whole_record(bytes_of(too_deep)).error, Error::DeCustom);
  EXPECT_TRUE(whole_record(bytes_of(full)).head);
}

}  // namespace
}  // namespace tarnwick
