/*
 * Pins the conversion between JSON and wire bytes that a runtime schema drives, in both
 * directions. Schemas are mostly built by hand through leaf() and node(), while the enum test
 * takes one from a C++ type and compares with the typed serializer. The remaining tests fix which
 * error each bad input gives, how far hostile counts and deep schemas can go, and the standalone
 * varint functions.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velloc/ser.h"
#include "velloc_dyn/de.h"
#include "velloc_dyn/ser.h"
#include "velloc_rpc/standard_icd.h"
#include "velloc_schema/schema.h"

namespace {

using nlohmann::json;
using velloc::Kind;
using velloc::VariantShape;
using velloc_dyn::de::ToJsonError;
using velloc_dyn::ser::FromJsonError;
using velloc_schema::schema::owned::OwnedNamedType;
using Bytes = std::vector<std::uint8_t>;

// The schema of a C++ type in owned form, so typed and schema-driven encodings of the same value
// can be compared.
template <class T>
OwnedNamedType owned_of() {
  return OwnedNamedType::from(velloc_schema::schema::named_type_of<T>());
}
OwnedNamedType leaf(Kind k) { return {"", {k, {}, {}, {}}}; }
// For a map the children are the key type and then the value type.
OwnedNamedType node(Kind k, std::vector<OwnedNamedType> c) {
  return {"", {k, std::move(c), {}, {}}};
}

std::expected<Bytes, FromJsonError> to_bytes(const OwnedNamedType& s, const json& v) {
  return velloc_dyn::ser::to_stdvec_dyn(s, v);
}
// Drops the unread rest, so a test using this helper does not notice trailing bytes.
std::expected<json, ToJsonError> to_json(const OwnedNamedType& s, const Bytes& b) {
  auto r = velloc_dyn::de::de_named_type(s, b);
  if (!r) return std::unexpected(r.error());
  return r->first;
}

TEST(DynJson, Scalars) {
  // A Char is written from any string, even one of two letters, with a length prefix; the decoder
  // refuses the kind outright.
  EXPECT_EQ(*to_bytes(leaf(Kind::Char), "ab"), (Bytes{0x02, 'a', 'b'}));
  EXPECT_EQ(to_json(leaf(Kind::Char), {0x01, 'a'}).error(), ToJsonError::Unrepresentable);
  // 2^63 is one past the int64 range, which is the limit for I128 in JSON.
  EXPECT_EQ(to_bytes(leaf(Kind::I128), json(9223372036854775808ull)).error(),
            FromJsonError::ValueMismatch);
  EXPECT_EQ(*to_bytes(leaf(Kind::I128), json(-1)), (Bytes{0x01}));
  EXPECT_EQ(to_bytes(leaf(Kind::U64), json(-1)).error(), FromJsonError::ValueMismatch);
  // A float is no match for an integer kind, even with a whole value; the F64 case further down
  // shows that the reverse is accepted.
  EXPECT_EQ(to_bytes(leaf(Kind::U64), json(1.0)).error(), FromJsonError::ValueMismatch);
  EXPECT_EQ(to_bytes(leaf(Kind::U8), json(256)).error(), FromJsonError::ValueMismatch);
  // Zigzag maps -32768 to 65535, whose varint is FF FF 03, the longest a 16-bit value can have.
  EXPECT_EQ(*to_bytes(leaf(Kind::I16), json(-32768)), (Bytes{0xFF, 0xFF, 0x03}));
  // 1e39 is beyond float range and is written as infinity, which the decoder then refuses, so this
  // value does not survive a round trip.
  EXPECT_EQ(*to_bytes(leaf(Kind::F32), json(1e39)), (Bytes{0x00, 0x00, 0x80, 0x7F}));
  EXPECT_EQ(to_json(leaf(Kind::F32), {0x00, 0x00, 0x80, 0x7F}).error(), ToJsonError::Malformed);
  json tenth = *to_json(leaf(Kind::F32), *to_bytes(leaf(Kind::F32), json(0.1)));
  EXPECT_TRUE(tenth.is_number_float());
  // The double nearest to 0.1 is not expected back: the value passed through a float.
  EXPECT_EQ(tenth.get<double>(), 0.10000000149011612);
  EXPECT_EQ(*to_bytes(leaf(Kind::F64), json(3)), *velloc::ser::serialize_with_flavor(3.0));

  // Decoding produces unsigned for non-negative values, signed for negative ones.
  EXPECT_TRUE(to_json(leaf(Kind::I32), {0x02})->is_number_unsigned());
  EXPECT_TRUE(to_json(leaf(Kind::I32), {0x01})->is_number_integer());
  EXPECT_FALSE(to_json(leaf(Kind::I32), {0x01})->is_number_unsigned());

  // 19 bytes with all 128 bits set: the largest U128, and under zigzag the smallest I128. Both lie
  // outside what JSON numbers hold here.
  Bytes big_u128(18, 0xFF);
  big_u128.push_back(0x03);
  EXPECT_EQ(to_json(leaf(Kind::U128), big_u128).error(), ToJsonError::Unrepresentable);
  EXPECT_EQ(to_json(leaf(Kind::I128), big_u128).error(), ToJsonError::Unrepresentable);
  EXPECT_EQ(to_json(leaf(Kind::Bool), {0x02}).error(), ToJsonError::Malformed);
  // The third byte of a 16-bit varint may be at most 3, so 4 is Malformed; without that byte the
  // input has merely ended.
  EXPECT_EQ(to_json(leaf(Kind::U16), {0xFF, 0xFF, 0x04}).error(), ToJsonError::Malformed);
  EXPECT_EQ(to_json(leaf(Kind::U16), {0xFF, 0xFF}).error(), ToJsonError::UnexpectedEnd);
  // 0xC3 needs a continuation byte and 0x28 is none.
  EXPECT_EQ(to_json(leaf(Kind::String), {0x02, 0xC3, 0x28}).error(), ToJsonError::Malformed);
  EXPECT_EQ(to_json(leaf(Kind::String), {0x05, 'a'}).error(), ToJsonError::UnexpectedEnd);
  EXPECT_EQ(*to_json(leaf(Kind::ByteArray), {0x02, 0x07, 0xFF}), json({7, 255}));
  EXPECT_EQ(to_bytes(leaf(Kind::Schema), json(nullptr)).error(), FromJsonError::UnsupportedSchema);
  EXPECT_EQ(to_json(leaf(Kind::Schema), {0x00, 0x00}).error(), ToJsonError::Unrepresentable);
}

TEST(DynJson, TuplesOptionsUnits) {
  OwnedNamedType empty = node(Kind::Tuple, {});
  // An empty tuple decodes to null but is encoded from an empty array only; null is a mismatch.
  EXPECT_EQ(*to_json(empty, {}), json(nullptr));
  EXPECT_EQ(*to_bytes(empty, json::array()), Bytes{});
  EXPECT_EQ(to_bytes(empty, json(nullptr)).error(), FromJsonError::ValueMismatch);
  OwnedNamedType one = node(Kind::Tuple, {leaf(Kind::U8)});
  // A tuple of one is its bare element in both directions.
  EXPECT_EQ(*to_bytes(one, 7), Bytes{7});
  EXPECT_EQ(*to_json(one, {7}), json(7));
  OwnedNamedType two = node(Kind::Tuple, {leaf(Kind::U8), leaf(Kind::Bool)});
  // The array must have as many items as the tuple has elements.
  EXPECT_EQ(to_bytes(two, json({1})).error(), FromJsonError::ValueMismatch);
  EXPECT_EQ(*to_json(two, {1, 1}), json({1, true}));

  OwnedNamedType opt_unit = node(Kind::Option, {leaf(Kind::Unit)});
  EXPECT_EQ(*to_json(opt_unit, {0x00}), json(nullptr));
  // Present and absent units both read as null, and null is written as absent, so the difference
  // is lost in JSON.
  EXPECT_EQ(*to_json(opt_unit, {0x01}), json(nullptr));
  EXPECT_EQ(*to_bytes(opt_unit, json(nullptr)), Bytes{0x00});
  EXPECT_EQ(to_json(opt_unit, {}).error(), ToJsonError::UnexpectedEnd);
  EXPECT_EQ(to_json(opt_unit, {0x02}).error(), ToJsonError::Malformed);

  // Unit at the top level reads nothing and leaves the whole input.
  Bytes in{1, 2, 3};
  auto r = velloc_dyn::de::de_named_type(leaf(Kind::Unit), in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.size(), 3u);
  // A unit accepts any JSON value and writes nothing.
  EXPECT_EQ(*to_bytes(leaf(Kind::Unit), json({{"anything", 1}})), Bytes{});
}

TEST(DynJson, StructsAndMaps) {
  OwnedNamedType s{
      "S",
      {Kind::Struct,
       {},
       {{"zeta", leaf(Kind::U8)}, {"alpha", leaf(Kind::Unit)}, {"mid", leaf(Kind::Bool)}},
       {}}};
  json v = {{"zeta", 5}, {"alpha", "ignored"}, {"mid", true}};
  // Bytes follow the schema's field order, zeta then mid; alpha is a unit and takes none.
  EXPECT_EQ(*to_bytes(s, v), (Bytes{5, 1}));
  json decoded = *to_json(s, {5, 1});
  // The JSON object sorts its keys, so the dump does not show the schema order.
  EXPECT_EQ(decoded.dump(), R"({"alpha":null,"mid":true,"zeta":5})");
  json extra = v;
  extra["other"] = 1;
  EXPECT_EQ(to_bytes(s, extra).error(), FromJsonError::ValueMismatch);
  json missing = v;
  missing.erase("alpha");  // a unit field must still be present
  EXPECT_EQ(to_bytes(s, missing).error(), FromJsonError::ValueMismatch);

  OwnedNamedType m = node(Kind::Map, {leaf(Kind::String), leaf(Kind::U8)});
  json obj = json::parse(R"({"b":2,"a":1})");
  // Entries are written in the object's sorted key order, so "a" comes first although "b" was
  // parsed first.
  EXPECT_EQ(*to_bytes(m, obj), (Bytes{2, 1, 'a', 1, 1, 'b', 2}));
  // The count says two entries, but the repeated key leaves one, with the later value.
  EXPECT_EQ(*to_json(m, {2, 1, 'k', 1, 1, 'k', 2}), json({{"k", 2}}));
  OwnedNamedType bad_key = node(Kind::Map, {leaf(Kind::U32), leaf(Kind::U8)});
  EXPECT_EQ(to_bytes(bad_key, json::object()).error(), FromJsonError::UnsupportedSchema);
  // The key type is refused before the count is read; otherwise this empty input would give
  // UnexpectedEnd.
  EXPECT_EQ(to_json(bad_key, {}).error(), ToJsonError::Unrepresentable);
}

TEST(DynJson, Enums) {
  OwnedNamedType e = owned_of<velloc_rpc::standard_icd::WireError>();
  using namespace velloc_rpc::standard_icd;
  auto typed = [](const WireError& w) { return *velloc::ser::serialize_with_flavor(w); };
  // A unit variant is given by name alone and must match the bytes of the typed serializer.
  EXPECT_EQ(*to_bytes(e, "UnknownKey"), typed(UnknownKey{}));
  EXPECT_EQ(*to_bytes(e, json::parse(R"({"FrameTooLong":{"len":300,"max":256}})")),
            typed(FrameTooLong{300, 256}));
  EXPECT_EQ(to_json(e, typed(FrameTooShort{1}))->dump(), to_json_string(FrameTooShort{1}));
  EXPECT_EQ(to_json(e, typed(KeyTooSmall{}))->dump(), R"("KeyTooSmall")");
  // One entry naming a unit variant is accepted whatever its value.
  EXPECT_EQ(*to_bytes(e, json::parse(R"({"SerFailed":[1,2]})")), typed(SerFailed{}));
  // A bare name is not enough for a variant with a payload.
  EXPECT_EQ(to_bytes(e, "FrameTooShort").error(), FromJsonError::ValueMismatch);
  EXPECT_EQ(to_bytes(e, "Nope").error(), FromJsonError::ValueMismatch);
  // An object naming two variants is ambiguous, so exactly one entry is required.
  EXPECT_EQ(to_bytes(e, json::parse(R"({"SerFailed":1,"UnknownKey":1})")).error(),
            FromJsonError::ValueMismatch);
  // Index 7 lies past the last variant.
  EXPECT_EQ(to_json(e, {0x07}).error(), ToJsonError::Malformed);

  OwnedNamedType empty_tuple_variant{"E",
                                     {Kind::Enum, {}, {}, {{"T", {VariantShape::Tuple, {}, {}}}}}};
  // The empty tuple rule holds inside a variant too: null when decoded, an empty array when
  // encoded.
  EXPECT_EQ(*to_json(empty_tuple_variant, {0}), json({{"T", nullptr}}));
  EXPECT_EQ(*to_bytes(empty_tuple_variant, json({{"T", json::array()}})), Bytes{0});
  EXPECT_EQ(to_bytes(empty_tuple_variant, json({{"T", nullptr}})).error(),
            FromJsonError::ValueMismatch);
}

TEST(DynJson, HostileInputsStayBounded) {
  OwnedNamedType seq_u8 = node(Kind::Seq, {leaf(Kind::U8)});
  // The count is 0x20 << 35, or 2^40, with two elements present; decoding must stop at the third
  // without reserving for the rest.
  EXPECT_EQ(to_json(seq_u8, {0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 1, 2}).error(),
            ToJsonError::UnexpectedEnd);
  // A 10-byte message declaring 2^63 units.
  OwnedNamedType seq_unit = node(Kind::Seq, {leaf(Kind::Unit)});
  Bytes huge{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_EQ(to_json(seq_unit, huge).error(), ToJsonError::Unrepresentable);
  EXPECT_EQ(to_json(seq_unit, {0x03})->size(), 3u);
  // Units that each follow a byte of their own are not held against the budget.
  OwnedNamedType seq_opt_unit = node(Kind::Seq, {node(Kind::Option, {leaf(Kind::Unit)})});
  Bytes many{0x80, 0x80, 0x08};  // 2^17 present units
  // Each unit here has its own tag byte, which raises the limit by one; a fixed limit of 2^16
  // would refuse these 2^17 units.
  many.resize(many.size() + (1u << 17), 0x01);
  EXPECT_EQ(to_json(seq_opt_unit, many)->size(), 1u << 17);
  // Nested sequences of empty structs count every free value.
  OwnedNamedType empty_struct{"E", {Kind::Struct, {}, {}, {}}};
  OwnedNamedType nested = node(Kind::Seq, {node(Kind::Seq, {empty_struct})});
  // That is 132096 structs from 260 bytes. The budget runs out in the 65th inner sequence, which
  // shows that the count is not reset for each sequence.
  Bytes nested_in{0x81, 0x01};  // 129 inner sequences of 1024 structs each
  for (int i = 0; i < 129; ++i) nested_in.insert(nested_in.end(), {0x80, 0x08});
  EXPECT_EQ(to_json(nested, nested_in).error(), ToJsonError::Unrepresentable);
  // A tree deeper than any decoder accepts is refused, not walked.
  OwnedNamedType deep = leaf(Kind::U8);
  // The root is at depth 1, so this many wrappers put the leaf one level past the limit.
  for (std::size_t i = 0; i < velloc_schema::schema::MAX_SCHEMA_DEPTH; ++i) {
    deep = node(Kind::Option, {std::move(deep)});
  }
  EXPECT_EQ(to_bytes(deep, 1).error(), FromJsonError::UnsupportedSchema);
  // Every byte is a "present" tag, so the decoder is led down towards the leaf and meets the depth
  // limit there.
  EXPECT_EQ(to_json(deep, Bytes(200, 1)).error(), ToJsonError::Unrepresentable);
}

TEST(DynVarint, WritersAndReaders) {
  std::array<std::uint8_t, 5> b5;
  auto s = velloc_dyn::ser::varint::varint_u32(300, b5);
  // 300 is 2 * 128 + 44: the low seven bits with the continuation bit give 0xAC, then 2.
  EXPECT_EQ(Bytes(s.begin(), s.end()), (Bytes{0xAC, 0x02}));
  std::array<std::uint8_t, 19> b19;
  // 128 bits at seven per byte need 19 bytes, the full buffer.
  EXPECT_EQ(velloc_dyn::ser::varint::varint_u128(~velloc::u128{0}, b19).size(), 19u);
  Bytes in(9, 0xFF);
  // The tenth byte of a 64-bit varint holds only bit 63, so 2 overflows.
  in.push_back(0x02);
  std::span<const std::uint8_t> sp(in);
  EXPECT_EQ(velloc_dyn::de::varint::try_take_varint_u64(sp).error(), ToJsonError::Malformed);
  Bytes ok{0xAC, 0x02, 0x09};
  std::span<const std::uint8_t> sp2(ok);
  EXPECT_EQ(*velloc_dyn::de::varint::try_take_varint_u64(sp2), 300u);
  // The span has moved past the two varint bytes and keeps the unrelated third.
  EXPECT_EQ(sp2.size(), 1u);
}

}  // namespace
