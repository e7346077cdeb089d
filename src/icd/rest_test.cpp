// The REST API's JSON records as clients read them: the hexadecimal rule shared by device ids and
// key texts, key texts both ways, the device list entry and the schema report, byte for byte.

#include "icd/rest.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick_api_icd::rest {
namespace {

using velloc::Kind;
using velloc::VariantShape;
using velloc_schema::schema::owned::OwnedDataModelType;
using velloc_schema::schema::owned::OwnedDataModelVariant;
using velloc_schema::schema::owned::OwnedNamedType;
using velloc_schema::schema::owned::OwnedNamedValue;
using velloc_schema::schema::owned::OwnedNamedVariant;
using WireKey = velloc_schema::key::Key;

// The accepted rows show that the limit is on the value and not on the length. A zero followed by
// sixteen F digits still reads, while 1 followed by sixteen zeros is 2^64, one more than 64 bits
// hold, and is refused.
TEST(Hex64, ReadsEveryAcceptedFormAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // The last row is one accented letter as two UTF-8 bytes. Both are above 0x7f and may be
  // negative in a plain char, so the digit test has to refuse such values too.
  const Case cases[] = {
      {"ff", 0xff},
      {"FF", 0xff},
      {"+ff", 0xff},
      {"00000000000000FF", 0xff},
      {"0FFFFFFFFFFFFFFFF", 0xffffffffffffffffull},
      {"0000FFFFFFFFFFFFFFFF", 0xffffffffffffffffull},
      {"+1F", 0x1f},
      {"0", 0},
      {"aBcD", 0xabcd},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"10000000000000000", std::nullopt},
      {"0x1F", std::nullopt},
      {" 1F", std::nullopt},
      {"1F ", std::nullopt},
      {"1 F", std::nullopt},
      {"fg", std::nullopt},
      {"G", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing whole optionals keeps a zero that was read apart from a refusal: "0" must give a
    // held 0, "" must give no value.
    EXPECT_EQ(parse_hex64(c.text), c.want) << "text '" << c.text << "'";
  }
}

// The round trip takes a number of 15 digits, so its text begins with a padding zero that
// parse_hex64 has to accept.
TEST(Hex64, WritesSixteenUpperCaseDigits) {
  EXPECT_EQ(hex64_text(0), "0000000000000000");
  EXPECT_EQ(hex64_text(0x2), "0000000000000002");
  EXPECT_EQ(hex64_text(0xdeadbeefcafef00dull), "DEADBEEFCAFEF00D");
  EXPECT_EQ(parse_hex64(hex64_text(0x123456789abcdefull)), 0x123456789abcdefull);
}

TEST(ForeignKey, TextIsTheLittleEndianNumberAndParsesBack) {
  // Eight different bytes make the order visible: byte 0 is the least significant, so 1 becomes
  // the last pair of digits and 8 the first.
  const WireKey k{{1, 2, 3, 4, 5, 6, 7, 8}};
  const foreign::Key text = foreign::Key::from(k);
  EXPECT_EQ(text.text, "0807060504030201");
  // An expected equals a plain value only when it holds one, so this also fails if parse returns
  // its error side.
  EXPECT_EQ(foreign::parse(text), k);
  EXPECT_EQ(foreign::Key::from(WireKey{}).text, "0000000000000000");
  EXPECT_EQ(foreign::debug_string(text), "Key(\"0807060504030201\")");
  // A short text is a number and not a prefix of the key's bytes: "ff" is 255, whose low byte
  // lands at index 0 and leaves the other seven zero.
  const WireKey ff{{0xff, 0, 0, 0, 0, 0, 0, 0}};
  for (const char* t : {"ff", "FF", "+ff"}) EXPECT_EQ(foreign::parse(foreign::Key{t}), ff) << t;
}

TEST(ForeignKey, AFailedParseGivesTheTextBack) {
  for (const char* t : {"", "+", "-", "-1", "1 2", "0x12", "fg", "10000000000000000"}) {
    const auto r = foreign::parse(foreign::Key{t});
    ASSERT_FALSE(r.has_value()) << t;
    // The caller's key is moved into parse, so the error side is how a handler can still quote the
    // text it was given.
    EXPECT_EQ(r.error().text, t);
  }
}

TEST(DeviceDataJson, WritesEveryMemberInOrderWithNulls) {
  // The second entry sets an empty name beside absent optionals: the first must stay "" and the
  // others must become null.
  std::vector<DeviceData> list{
      {"0000000000000002", "two \"quoted\"\n", true, "Acme", "Widget"},
      {"0000000000000010", "", false, std::nullopt, std::nullopt},
  };
  // Inside the raw literals a backslash is an ordinary character, so \" and \n here are the
  // two-character JSON escapes expected in the output.
  EXPECT_EQ(to_json(list),
            R"([{"serial":"0000000000000002","name":"two \"quoted\"\n","is_connected":true,)"
            R"("manufacturer":"Acme","product":"Widget"},)"
            R"({"serial":"0000000000000010","name":"","is_connected":false,)"
            R"("manufacturer":null,"product":null}])");
  EXPECT_EQ(to_json(std::vector<DeviceData>{}), "[]");
}

TEST(JsonString, EscapesAsJsonRequires) {
  std::string out;
  append_json_string(out, std::string_view("a\\b\"\t\x01\x1f\xc3\xa9/", 10));
  EXPECT_EQ(out, R"("a\\b\"\t\u0001\u001fé/")");
}

// Sets the kind alone; callers add children, fields or variants afterwards where the kind has a
// payload.
OwnedDataModelType kind(Kind k) {
  OwnedDataModelType t;
  t.kind = k;
  return t;
}

OwnedDataModelVariant shape(VariantShape s) {
  OwnedDataModelVariant v;
  v.shape = s;
  return v;
}

OwnedNamedType prim(const char* name, Kind k) { return OwnedNamedType{name, kind(k)}; }

// Children keep the order given, which carries meaning: a Map has its key type first and its value
// type second, and a Tuple lists its elements by position.
OwnedNamedType with_children(const char* name, Kind k, std::vector<OwnedNamedType> children) {
  OwnedNamedType t{name, kind(k)};
  t.ty.children = std::move(children);
  return t;
}

TEST(SchemaJson, EveryKindWithAPayloadHasItsShape) {
  struct Case {
    OwnedNamedType t;
    std::string want;
  };
  OwnedNamedType strukt{"S", kind(Kind::Struct)};
  // A field's "ty" is a whole named type with its own name, not a bare kind, which is why "ty"
  // appears nested in the expected text.
  strukt.ty.fields = {OwnedNamedValue{"a", prim("u32", Kind::U32)}};
  OwnedNamedType empty_struct{"E", kind(Kind::Struct)};
  OwnedNamedType en{"En", kind(Kind::Enum)};
  OwnedDataModelVariant newtype = shape(VariantShape::Newtype);
  // A newtype variant and a tuple variant both use elems; only the shape decides whether the JSON
  // holds one object or an array.
  newtype.elems = {prim("u8", Kind::U8)};
  OwnedDataModelVariant tuple = shape(VariantShape::Tuple);
  tuple.elems = {prim("u8", Kind::U8), prim("bool", Kind::Bool)};
  OwnedDataModelVariant fields = shape(VariantShape::Struct);
  fields.fields = {OwnedNamedValue{"x", prim("i8", Kind::I8)}};
  en.ty.variants = {OwnedNamedVariant{"A", shape(VariantShape::Unit)},
                    OwnedNamedVariant{"B", newtype}, OwnedNamedVariant{"C", tuple},
                    OwnedNamedVariant{"D", fields}};
  // Two rows use the delimiter R"j( because their text contains a closing parenthesis right before
  // a quote, which would end a plain R"( literal early. Kinds without a payload are written as a
  // string, the others as an object with one member named after the kind.
  const Case cases[] = {
      {prim("u32", Kind::U32), R"({"name":"u32","ty":"U32"})"},
      {prim("()", Kind::Unit), R"j({"name":"()","ty":"Unit"})j"},
      {prim("Schema", Kind::Schema), R"({"name":"Schema","ty":"Schema"})"},
      {with_children("Option<u8>", Kind::Option, {prim("u8", Kind::U8)}),
       R"({"name":"Option<u8>","ty":{"Option":{"name":"u8","ty":"U8"}}})"},
      {with_children("N", Kind::NewtypeStruct, {prim("u8", Kind::U8)}),
       R"({"name":"N","ty":{"NewtypeStruct":{"name":"u8","ty":"U8"}}})"},
      {with_children("[u32]", Kind::Seq, {prim("u32", Kind::U32)}),
       R"({"name":"[u32]","ty":{"Seq":{"name":"u32","ty":"U32"}}})"},
      {with_children("(u8,bool)", Kind::Tuple, {prim("u8", Kind::U8), prim("bool", Kind::Bool)}),
       R"j({"name":"(u8,bool)","ty":{"Tuple":[{"name":"u8","ty":"U8"},{"name":"bool","ty":"Bool"}]}})j"},
      {with_children("T", Kind::TupleStruct, {}), R"({"name":"T","ty":{"TupleStruct":[]}})"},
      {with_children("Map", Kind::Map, {prim("String", Kind::String), prim("i64", Kind::I64)}),
       R"({"name":"Map","ty":{"Map":{"key":{"name":"String","ty":"String"},)"
       R"("val":{"name":"i64","ty":"I64"}}}})"},
      {strukt, R"({"name":"S","ty":{"Struct":[{"name":"a","ty":{"name":"u32","ty":"U32"}}]}})"},
      {empty_struct, R"({"name":"E","ty":{"Struct":[]}})"},
      {en,
       R"({"name":"En","ty":{"Enum":[{"name":"A","ty":"UnitVariant"},)"
       R"({"name":"B","ty":{"NewtypeVariant":{"name":"u8","ty":"U8"}}},)"
       R"({"name":"C","ty":{"TupleVariant":[{"name":"u8","ty":"U8"},{"name":"bool","ty":"Bool"}]}},)"
       R"({"name":"D","ty":{"StructVariant":[{"name":"x","ty":{"name":"i8","ty":"I8"}}]}}]}})"},
  };
  for (const Case& c : cases) {
    // The writer appends, so each case needs a fresh string or it would also hold the earlier
    // results.
    std::string out;
    foreign::schema::append_json(out, c.t);
    EXPECT_EQ(out, c.want);
  }
}

// The report is written from the stored one directly and from its client-side copy: both give the
// same bytes.
TEST(SchemaJson, ReportKeepsMemberAndListOrderAndWritesKeysAsText) {
  struct Case {
    std::string_view name;
    velloc_rpc::host_client::SchemaReport stored;
    std::string want;
  };
  // All elements exist before any is filled, so the references taken below stay valid; a push_back
  // in between could move the cases and leave them dangling.
  std::vector<Case> cases(3);

  cases[0].name = "lists in order, keys as little-endian text";
  auto& ordered = cases[0].stored;
  // Clearing first makes the expected list depend on the inserts below alone, whatever a new
  // report's set holds.
  ordered.types.clear();
  ordered.types.insert(prim("u32", Kind::U32));
  ordered.types.insert(prim("bool", Kind::Bool));
  // "b/out" goes in before "a/out" so that a writer sorting by path would fail.
  ordered.topics_out.push_back(
      {"b/out", WireKey{{1, 2, 3, 4, 5, 6, 7, 8}}, prim("u32", Kind::U32)});
  ordered.topics_out.push_back({"a/out", WireKey{}, prim("bool", Kind::Bool)});
  ordered.endpoints.push_back({"ep", WireKey::from_u64(0xAB), prim("u32", Kind::U32),
                               WireKey::from_u64(0xCD), prim("bool", Kind::Bool)});
  cases[0].want =
      R"({"types":[{"name":"u32","ty":"U32"},{"name":"bool","ty":"Bool"}],)"
      R"("topics_in":[],)"
      R"("topics_out":[{"path":"b/out","key":"0807060504030201","ty":{"name":"u32","ty":"U32"}},)"
      R"({"path":"a/out","key":"0000000000000000","ty":{"name":"bool","ty":"Bool"}}],)"
      R"("endpoints":[{"path":"ep","req_key":"00000000000000AB","req_ty":{"name":"u32","ty":"U32"},)"
      R"("resp_key":"00000000000000CD","resp_ty":{"name":"bool","ty":"Bool"}}]})";

  cases[1].name = "empty";
  cases[1].stored.types.clear();
  cases[1].want = R"({"types":[],"topics_in":[],"topics_out":[],"endpoints":[]})";

  cases[2].name = "escaped texts, nested trees, the largest key";
  auto& nested = cases[2].stored;
  nested.types.clear();
  OwnedNamedType seq{"Vec<\"q\">", kind(Kind::Seq)};
  seq.ty.children = {prim("u8\t", Kind::U8)};
  nested.types.insert(seq);
  // The same tree is placed in both the type list and a topic, and the expected text spells it out
  // twice: a topic does not refer back to the type list.
  nested.topics_in.push_back({"in/\\x\n", WireKey::from_u64(~0ull), seq});
  cases[2].want = R"({"types":[{"name":"Vec<\"q\">","ty":{"Seq":{"name":"u8\t","ty":"U8"}}}],)"
                  R"("topics_in":[{"path":"in/\\x\n","key":"FFFFFFFFFFFFFFFF",)"
                  R"("ty":{"name":"Vec<\"q\">","ty":{"Seq":{"name":"u8\t","ty":"U8"}}}}],)"
                  R"("topics_out":[],"endpoints":[]})";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foreign::to_json(c.stored), c.want);
    const foreign::SchemaReport copy = foreign::SchemaReport::from(c.stored);
    EXPECT_EQ(foreign::to_json(copy), c.want);
    // Starting with a bracket proves that append_json keeps what the string already holds.
    std::string appended = "[";
    foreign::append_json(appended, copy);
    EXPECT_EQ(appended, "[" + c.want);
  }
}

}  // namespace
}  // namespace tarnwick_api_icd::rest
