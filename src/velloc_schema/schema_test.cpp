/*
 * Checks schema trees in their static, owned, encoded, hashed and printed forms. Describe
 * specializations of a few sample types feed named_type_of, whose constexpr tree is hashed while
 * compiling by key_for or copied by OwnedNamedType::from into a tree held at run time. The tests
 * put such owned trees, and others built by hand, through the serializer, the decoder, key_of and
 * the printers. Literal bytes, keys and strings pin the encoding, the key walk and the text form.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "velloc/de.h"
#include "velloc/ser.h"
#include "velloc_schema/fmt.h"
#include "velloc_schema/key.h"
#include "velloc_schema/owned.h"

namespace {

using velloc::Kind;
using velloc::VariantShape;
using velloc::error::Error;
using velloc_schema::key::Key;
using velloc_schema::key::key_for;
using velloc_schema::schema::named_type_of;
using velloc_schema::schema::owned::OwnedDataModelType;
using velloc_schema::schema::owned::OwnedNamedType;
using velloc_schema::schema::owned::OwnedNamedValue;
using Bytes = std::vector<std::uint8_t>;

struct AlphaUnsigned {
  std::uint8_t a;
  std::uint16_t b;
  std::uint32_t c;
  std::uint64_t d;
  velloc::u128 e;
};
struct Pair {  // one static node (u32) referenced by two fields
  std::uint32_t x;
  std::uint32_t y;
};
// Has no Describe specialization here: for the Unit shape make_variant sets neither child, elems
// nor fields, so the payload type is not looked into.
struct Unit1 {};
struct Triple {
  std::uint8_t a;
  bool b;
  std::string c;
};
struct Inner {
  std::uint8_t alpha;
  bool beta;
};
// One alternative for each of the four variant shapes, in the order of the variants in
// Describe<ExampleEnum>; keep the two lists in step.
struct ExampleEnum : std::variant<Unit1, float, Triple, Inner> {};

}  // namespace

// The specializations stand at global scope because a template can only be specialized in a scope
// that encloses its own namespace, and the anonymous namespace does not. They must also come
// before the static_asserts and tests that instantiate them.
template <>
struct velloc::Describe<AlphaUnsigned>
    : velloc::Struct<"AlphaUnsigned", velloc::field<"a", &AlphaUnsigned::a>,
                     velloc::field<"b", &AlphaUnsigned::b>, velloc::field<"c", &AlphaUnsigned::c>,
                     velloc::field<"d", &AlphaUnsigned::d>, velloc::field<"e", &AlphaUnsigned::e>> {
};
template <>
struct velloc::Describe<Pair>
    : velloc::Struct<"Pair", velloc::field<"x", &Pair::x>, velloc::field<"y", &Pair::y>> {};
// The members go by position, without names. For TupleVariant, make_variant takes just the elems
// list, so the name "Triple" does not appear in the schema of ExampleEnum.
template <>
struct velloc::Describe<Triple>
    : velloc::TupleStruct<"Triple", &Triple::a, &Triple::b, &Triple::c> {};
template <>
struct velloc::Describe<Inner> : velloc::Struct<"Inner", velloc::field<"alpha", &Inner::alpha>,
                                                velloc::field<"beta", &Inner::beta>> {};
template <>
struct velloc::Describe<ExampleEnum>
    : velloc::Enum<"ExampleEnum", velloc::unit_variant<"UnitVariant", Unit1>,
                   velloc::newtype_variant<"NewtypeVariant", float>,
                   velloc::tuple_variant<"TupleVariant", Triple>,
                   velloc::struct_variant<"StructVariant", Inner>> {};

namespace {

// Keys of the static trees, checked while compiling.
static_assert(key_for<bool>("simulator/invert") == Key::from_u64(0xc95c6a5a9862babdull));
static_assert(key_for<std::uint8_t>("simulator/convert/u8i8") ==
              Key::from_u64(0x8badaafeee59c6e5ull));
static_assert(key_for<std::int8_t>("simulator/convert/u8i8") ==
              Key::from_u64(0x8baea2feee5b6c4dull));
// The number is held low byte first: 0xBD, its last two hex digits, becomes bytes[0].
static_assert(Key::from_u64(0xc95c6a5a9862babdull).bytes ==
              std::array<std::uint8_t, 8>{0xBD, 0xBA, 0x62, 0x98, 0x5A, 0x6A, 0x5C, 0xC9});
// Compares addresses, not contents: both fields take &node<std::uint32_t>::named, so the static
// tree of Pair holds a single u32 node.
static_assert(named_type_of<Pair>().ty->fields[0].ty == named_type_of<Pair>().ty->fields[1].ty);
static_assert(named_type_of<velloc_schema::key::Key>().name == "Key");

// The inner braces fill kind, children, fields and variants, in that order. All three lists stay
// empty, so this suits only kinds without parts.
OwnedNamedType leaf(std::string name, Kind k) { return {std::move(name), {k, {}, {}, {}}}; }
OwnedNamedType with_children(std::string name, Kind k, std::vector<OwnedNamedType> c) {
  return {std::move(name), {k, std::move(c), {}, {}}};
}
OwnedNamedType strukt(std::string name, std::vector<OwnedNamedValue> f) {
  return {std::move(name), {Kind::Struct, {}, std::move(f), {}}};
}
template <class T>
OwnedNamedType owned_of() {
  return OwnedNamedType::from(named_type_of<T>());
}
Bytes enc(const OwnedNamedType& t) { return *velloc::ser::serialize_with_flavor(t); }

TEST(SchemaEncoding, GoldenBytes) {
  EXPECT_EQ(enc(owned_of<std::uint32_t>()), (Bytes{0x03, 0x75, 0x33, 0x32, 0x08}));
  // The child follows the kind with no count between them: length 9, "Option<T>", 0x12, then the
  // u8 node as 2, "u8", 0x02. The stored name is generic; the real argument is found in the child.
  EXPECT_EQ(enc(owned_of<std::optional<std::uint8_t>>()),
            (Bytes{0x09, 0x4F, 0x70, 0x74, 0x69, 0x6F, 0x6E, 0x3C, 0x54, 0x3E, 0x12, 0x02, 0x75,
                   0x38, 0x02}));
  // Struct, Enum and Tuple carry a count after the kind, and it is written even when it is 0.
  EXPECT_EQ(enc(strukt("", {})), (Bytes{0x00, 0x1A, 0x00}));
  EXPECT_EQ(enc(OwnedNamedType{"", {Kind::Enum, {}, {}, {}}}), (Bytes{0x00, 0x1B, 0x00}));
  EXPECT_EQ(enc(with_children("", Kind::Tuple, {})), (Bytes{0x00, 0x17, 0x00}));
}

TEST(SchemaEncoding, RoundTripsEveryShape) {
  for (const OwnedNamedType& t :
       {owned_of<ExampleEnum>(), owned_of<AlphaUnsigned>(), owned_of<Key>(),
        owned_of<std::unordered_map<std::string, double>>(),
        owned_of<std::vector<std::tuple<bool, std::string>>>(), owned_of<OwnedNamedType>()}) {
    Bytes b = enc(t);
    b.push_back(0xEE);  // trailing bytes stop nothing
    auto back = velloc::de::from_bytes<OwnedNamedType>(b);
    ASSERT_TRUE(back) << velloc_schema::schema::owned::debug_string(t);
    EXPECT_EQ(*back, t);
  }
}

TEST(SchemaEncoding, DecodeFailures) {
  auto err = [](Bytes b) { return velloc::de::from_bytes<OwnedNamedType>(b).error(); };
  // 0x1D is 29, one past the last index of the 29 kinds (0 to 28).
  EXPECT_EQ(err({0x00, 0x1D}), Error::DeCustom);
  EXPECT_EQ(err({0x00}), Error::DeserializeUnexpectedEnd);
  EXPECT_EQ(err({0x01, 0xFF, 0x00}), Error::DeserializeBadUtf8);
  // The kind is a varint here. Its first four bytes carry 28 bits, so the fifth may add only 4
  // more to make 32; 0x10 sets a fifth bit and overflows.
  EXPECT_EQ(err({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}), Error::DeserializeBadVarint);
  EXPECT_EQ(err({0x00, 0x1B, 0x01, 0x00, 0x04}), Error::DeCustom);  // shape index 4
  // A tuple declaring 2^40 children in a few bytes.
  EXPECT_EQ(err({0x00, 0x17, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x00, 0x00}),
            Error::DeserializeUnexpectedEnd);
}

TEST(SchemaEncoding, DepthLimit) {
  // Builds depth - 1 options with empty names (0x00, 0x12) around a leaf (0x00, 0x00). Depth 3
  // gives 00 12 00 12 00 00, so the leaf counts as a level too.
  auto nested_options = [](std::size_t depth) {
    Bytes b;
    for (std::size_t i = 1; i < depth; ++i) b.insert(b.end(), {0x00, 0x12});
    b.insert(b.end(), {0x00, 0x00});
    return b;
  };
  const std::size_t max = velloc_schema::schema::MAX_SCHEMA_DEPTH;
  EXPECT_TRUE(velloc::de::from_bytes<OwnedNamedType>(nested_options(max)));
  EXPECT_EQ(velloc::de::from_bytes<OwnedNamedType>(nested_options(max + 1)).error(),
            Error::DeCustom);
  // Far past the limit: refused without deep recursion.
  EXPECT_EQ(velloc::de::from_bytes<OwnedNamedType>(nested_options(1'000'000)).error(),
            Error::DeCustom);
}

TEST(SchemaModel, FromStaticEqualityAndHash) {
  OwnedNamedType p = owned_of<Pair>();
  ASSERT_EQ(p.ty.fields.size(), 2u);
  // Equal in content but at different addresses: the shared static node is copied once per field,
  // so changing one copy leaves the other alone.
  EXPECT_EQ(p.ty.fields[0].ty, p.ty.fields[1].ty);
  EXPECT_NE(&p.ty.fields[0].ty, &p.ty.fields[1].ty);

  OwnedNamedType renamed_field = p;
  renamed_field.ty.fields[1].name = "z";
  EXPECT_NE(p, renamed_field);
  EXPECT_NE(hash_value(p), hash_value(renamed_field));
  EXPECT_NE(velloc_schema::key::key_of("p", p), velloc_schema::key::key_of("p", renamed_field));

  // The name of a type counts for equality but not for the key, so two schemas that compare
  // unequal can still share a key.
  OwnedNamedType renamed_type = p;
  renamed_type.ty.fields[0].ty.name = "other";
  EXPECT_NE(p, renamed_type);
  EXPECT_EQ(velloc_schema::key::key_of("p", p), velloc_schema::key::key_of("p", renamed_type));

  std::unordered_set<OwnedNamedType> set{p, owned_of<Pair>(), renamed_field};
  EXPECT_EQ(set.size(), 2u);
}

TEST(SchemaModel, DebugForm) {
  EXPECT_EQ(debug_string(owned_of<std::uint32_t>()), R"(OwnedNamedType { name: "u32", ty: U32 })");
  EXPECT_EQ(
      debug_string(owned_of<std::optional<std::uint8_t>>()),
      R"(OwnedNamedType { name: "Option<T>", ty: Option(OwnedNamedType { name: "u8", ty: U8 }) })");
  EXPECT_EQ(
      debug_string(owned_of<std::unordered_map<std::string, bool>>()),
      R"(OwnedNamedType { name: "HashMap<K, V>", ty: Map { key: OwnedNamedType { name: "String", ty: String }, val: OwnedNamedType { name: "bool", ty: Bool } } })");
  EXPECT_EQ(
      debug_string(owned_of<Inner>()),
      R"(OwnedNamedType { name: "Inner", ty: Struct([OwnedNamedValue { name: "alpha", ty: OwnedNamedType { name: "u8", ty: U8 } }, OwnedNamedValue { name: "beta", ty: OwnedNamedType { name: "bool", ty: Bool } }]) })");
  OwnedNamedType e{"E\"", {Kind::Enum, {}, {}, {{"A", {VariantShape::Unit, {}, {}}}}}};
  EXPECT_EQ(
      debug_string(e),
      R"(OwnedNamedType { name: "E\"", ty: Enum([OwnedNamedVariant { name: "A", ty: UnitVariant }]) })");
}

TEST(Keys, WalkRules) {
  using namespace velloc_schema::key::hash;
  // An empty path leaves the offset basis; an empty struct adds only its tag, an empty enum too.
  EXPECT_EQ(velloc_schema::key::key_of("", strukt("S", {})).to_u64(),
            fold(FNV_OFFSET_BASIS, std::uint8_t{0x7F}));
  EXPECT_EQ(velloc_schema::key::key_of("", OwnedNamedType{"E", {Kind::Enum, {}, {}, {}}}).to_u64(),
            fold(FNV_OFFSET_BASIS, std::uint8_t{0xE9}));
  // Static and owned walks agree.
  EXPECT_EQ(key_for<ExampleEnum>("simulator/echo/enum"),
            velloc_schema::key::key_of("simulator/echo/enum", owned_of<ExampleEnum>()));
  EXPECT_EQ(key_for<AlphaUnsigned>("x"),
            velloc_schema::key::key_of("x", owned_of<AlphaUnsigned>()));
  // The bytes print in decimal in storage order, 189 being 0xBD, and each is followed by a space,
  // even the last.
  EXPECT_EQ(debug_string(Key::from_u64(0xc95c6a5a9862babdull)),
            "Key(189 186 98 152 90 106 92 201 )");
  EXPECT_EQ(*velloc::ser::serialize_with_flavor(Key::from_u64(0x0807060504030201ull)),
            (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// top() gives the outermost form, which spells out a definition; inner() passes false and gets the
// short form, for an enum just its name.
std::string top(const OwnedNamedType& t) { return to_string(t); }
std::string inner(const OwnedNamedType& t) {
  std::string s;
  velloc_schema::schema::fmt::fmt_owned_nt_to_buf(t, s, false);
  return s;
}

TEST(TextForm, WorkedExamples) {
  EXPECT_EQ(top(owned_of<ExampleEnum>()),
            "enum ExampleEnum { UnitVariant, NewtypeVariant(f32), TupleVariant(u8, bool, String), "
            "StructVariant{ alpha: u8, beta: bool} }");
  EXPECT_EQ(inner(owned_of<ExampleEnum>()), "ExampleEnum");
  EXPECT_EQ(top(owned_of<Key>()), "struct Key([u8; 8])");
  EXPECT_EQ(top(owned_of<AlphaUnsigned>()),
            "struct AlphaUnsigned { a: u8, b: u16, c: u32, d: u64, e: u128 }");
  EXPECT_EQ(top(owned_of<std::unordered_map<std::string, double>>()), "Map<String, f64>");
  EXPECT_EQ(top(owned_of<std::tuple<bool, std::string>>()), "(bool, String)");
  EXPECT_EQ(top(owned_of<std::vector<std::optional<std::uint8_t>>>()), "[Option<T>]");
  EXPECT_EQ(top(owned_of<velloc::ByteArray>()), "[u8]");
  EXPECT_EQ(top(owned_of<OwnedNamedType>()), "Schema");
}

TEST(TextForm, EdgeCases) {
  EXPECT_EQ(top(strukt("S", {})), "struct S {  }");
  EXPECT_EQ(top(OwnedNamedType{"E", {Kind::Enum, {}, {}, {}}}), "enum E {  }");
  EXPECT_EQ(top(with_children("T", Kind::TupleStruct, {})), "struct T()");
  EXPECT_EQ(top(leaf("U", Kind::UnitStruct)), "struct U");
  EXPECT_EQ(inner(leaf("U", Kind::UnitStruct)), "U");
  EXPECT_EQ(top(OwnedNamedType{
                "E",
                {Kind::Enum,
                 {},
                 {},
                 {{"S", {VariantShape::Struct, {}, {}}}, {"T", {VariantShape::Tuple, {}, {}}}}}}),
            "enum E { S{ }, T() }");
  OwnedNamedType opt = owned_of<std::optional<std::uint8_t>>();
  // A tuple whose elements are all equal prints as an array, even with a single element, and uses
  // the element's stored name, so the option stays Option<T>. Elements that differ are printed one
  // by one, and the option then shows its real argument.
  EXPECT_EQ(top(with_children("", Kind::Tuple, {leaf("u8", Kind::U8)})), "[u8; 1]");
  EXPECT_EQ(top(with_children("", Kind::Tuple, {opt, opt})), "[Option<T>; 2]");
  EXPECT_EQ(top(with_children("", Kind::Tuple, {opt, leaf("u8", Kind::U8)})), "(Option<u8>, u8)");
  EXPECT_EQ(top(strukt("A", {{"b", strukt("B", {{"c", leaf("u8", Kind::U8)}})}})),
            "struct A { b: B }");
  EXPECT_EQ(top(with_children("N", Kind::NewtypeStruct, {leaf("u8", Kind::U8)})), "struct N(u8)");
}

}  // namespace
