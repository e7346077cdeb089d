// Random schemas and values: JSON -> bytes -> JSON is the identity, and for typed records the
// typed codec and the JSON converter agree byte for byte.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "velloc/de.h"
#include "velloc/ser.h"
#include "velloc_dyn/de.h"
#include "velloc_dyn/ser.h"
#include "velloc_schema/schema.h"

namespace {

using nlohmann::json;
using velloc::Kind;
using velloc::VariantShape;
using velloc_schema::schema::owned::OwnedNamedType;
using velloc_schema::schema::owned::OwnedNamedValue;
using velloc_schema::schema::owned::OwnedNamedVariant;

// Draws a random schema and then a value that fits it, both from the one generator state rng_. The
// seed fixes the whole sequence, so adding or removing a single draw changes the schemas and
// values that come after it.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1. n must be at least 1: for 0 the upper bound wraps around and the draw
  // spans the whole 64-bit range.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }

  // Every kind the JSON conversion handles in both directions.
  OwnedNamedType schema(int depth) {
    static constexpr Kind LEAVES[] = {Kind::Bool,      Kind::I8,   Kind::U8,        Kind::I16,
                                      Kind::I32,       Kind::I64,  Kind::I128,      Kind::U16,
                                      Kind::U32,       Kind::U64,  Kind::U128,      Kind::Usize,
                                      Kind::Isize,     Kind::F32,  Kind::F64,       Kind::String,
                                      Kind::ByteArray, Kind::Unit, Kind::UnitStruct};
    static constexpr Kind NODES[] = {Kind::Option, Kind::NewtypeStruct, Kind::Seq,
                                     Kind::Tuple,  Kind::TupleStruct,   Kind::Map,
                                     Kind::Struct, Kind::Enum};
    OwnedNamedType t{"T" + std::to_string(below(100)), {}};
    // At depth 0 a leaf is forced, which ends the recursion; above that one node in three is a
    // leaf anyway. schema(4) therefore nests at most five nodes deep.
    if (depth == 0 || below(3) == 0) {
      t.ty.kind = LEAVES[below(std::size(LEAVES))];
      return t;
    }
    t.ty.kind = NODES[below(std::size(NODES))];
    switch (t.ty.kind) {
      case Kind::Option:
      case Kind::NewtypeStruct:
      case Kind::Seq:
        t.ty.children.push_back(schema(depth - 1));
        break;
      case Kind::Map:
        t.ty.children.push_back(OwnedNamedType{"String", {Kind::String, {}, {}, {}}});
        t.ty.children.push_back(schema(depth - 1));
        break;
      case Kind::Tuple:
      case Kind::TupleStruct:
        // An empty tuple decodes to null but encodes from []: not a round trip, tested apart.
        for (std::uint64_t i = 1 + below(3); i > 0; --i) t.ty.children.push_back(schema(depth - 1));
        break;
      case Kind::Struct:
        t.ty.fields = fields(depth - 1);
        break;
      default: {  // Enum, with distinct variant names
        // n is drawn once, from 1 to 4. At least one variant is needed because value() calls
        // below(variants.size()), and names must differ because the encoder takes the first
        // variant that matches.
        for (std::uint64_t i = 0, n = 1 + below(4); i < n; ++i) {
          OwnedNamedVariant v{"V" + std::to_string(i), {}};
          v.ty.shape = static_cast<VariantShape>(below(4));
          if (v.ty.shape == VariantShape::Newtype) v.ty.elems.push_back(schema(depth - 1));
          if (v.ty.shape == VariantShape::Tuple) {
            for (std::uint64_t k = 1 + below(2); k > 0; --k)
              v.ty.elems.push_back(schema(depth - 1));
          }
          if (v.ty.shape == VariantShape::Struct) v.ty.fields = fields(depth - 1);
          t.ty.variants.push_back(std::move(v));
        }
      }
    }
    return t;
  }

  // A value of the schema, in the form decoding gives back.
  json value(const OwnedNamedType& t) {
    const auto& d = t.ty;
    switch (d.kind) {
      case Kind::Bool:
        return below(2) == 1;
      case Kind::I8:
        return integer(-128, 127);
      case Kind::I16:
        return integer(-32768, 32767);
      case Kind::I32:
        return integer(INT32_MIN, INT32_MAX);
      case Kind::I64:
      case Kind::Isize:
      case Kind::I128:
        return integer(INT64_MIN, INT64_MAX);
      case Kind::U8:
        return json(below(256));
      case Kind::U16:
        return json(below(65536));
      case Kind::U32:
        return json(below(1ull << 32));
      case Kind::U64:
      case Kind::Usize:
      case Kind::U128:
        // The random shift brings in small numbers, down to 0 or 1 at a shift of 63. Unshifted,
        // half of the draws would be 2^63 or more.
        return json(std::uint64_t(rng_()) >> below(64));
      case Kind::F32:
        // Rounding to float first gives a value that 32 bits can carry; an arbitrary double would
        // come back changed and fail same().
        return static_cast<double>(static_cast<float>(real()));
      case Kind::F64:
        return real();
      case Kind::String:
        return text();
      case Kind::ByteArray: {
        json a = json::array();
        for (std::uint64_t i = below(5); i > 0; --i) a.push_back(below(256));
        return a;
      }
      case Kind::Option: {
        if (below(2) == 0) return nullptr;
        return value(d.child());  // a child decoding to null reads back as absence: still null
      }
      case Kind::Unit:
      case Kind::UnitStruct:
        return nullptr;
      case Kind::NewtypeStruct:
        return value(d.child());
      case Kind::Seq: {
        json a = json::array();
        for (std::uint64_t i = below(4); i > 0; --i) a.push_back(value(d.child()));
        return a;
      }
      case Kind::Tuple:
      case Kind::TupleStruct:
        return tuple(d.children);
      case Kind::Map: {
        json o = json::object();
        // text() can repeat a key, and a repeat overwrites the earlier entry, so the object may
        // hold fewer entries than were drawn.
        for (std::uint64_t i = below(4); i > 0; --i) o[text()] = value(d.val());
        return o;
      }
      case Kind::Struct:
        return object(d.fields);
      case Kind::Enum: {
        const auto& v = d.variants[below(d.variants.size())];
        switch (v.ty.shape) {
          case VariantShape::Unit:
            return v.name;
          case VariantShape::Newtype:
            // The inner braces hold a pair that starts with a string, which nlohmann reads as an
            // object entry: {"V2": value}, the one-key form Encoder::enumeration takes for a
            // variant with a payload.
            return json{{v.name, value(v.ty.child())}};
          case VariantShape::Tuple:
            return json{{v.name, tuple(v.ty.elems)}};
          case VariantShape::Struct:
            return json{{v.name, object(v.ty.fields)}};
        }
      }
        [[fallthrough]];
      default:
        return nullptr;
    }
  }

 private:
  std::vector<OwnedNamedValue> fields(int depth) {
    std::vector<OwnedNamedValue> fs;
    // With n = 3 the names run f3, f2, f1, while a json object iterates f1, f2, f3. An encoder
    // that walked the object instead of the schema would put the bytes in the wrong order and be
    // caught.
    for (std::uint64_t i = 0, n = below(4); i < n; ++i) {
      fs.push_back({"f" + std::to_string(n - i), schema(depth)});  // distinct, not sorted
    }
    return fs;
  }
  json tuple(const std::vector<OwnedNamedType>& elems) {
    // Mirrors the encoder: a single element stands bare, so a one-element tuple of U8 is 5 and not
    // [5]. schema() gives tuples at least one element, so its output does not reach the empty
    // case.
    if (elems.empty()) return nullptr;
    if (elems.size() == 1) return value(elems[0]);
    json a = json::array();
    for (const auto& e : elems) a.push_back(value(e));
    return a;
  }
  json object(const std::vector<OwnedNamedValue>& fs) {
    // Starting from json::object() keeps a struct without fields as {}; a default json would be
    // null, which the encoder refuses for a struct.
    json o = json::object();
    for (const auto& f : fs) o[f.name] = value(f.ty);
    return o;
  }
  json integer(std::int64_t lo, std::int64_t hi) {
    std::int64_t v = std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
    // Half of the draws are shifted right by 0 to 62 bits to bring in small magnitudes. The shift
    // keeps the sign, so -128 >> 3 is -16, and the result stays within lo and hi because the
    // ranges passed in straddle zero.
    if (below(2)) v >>= below(63);
    // Non-negative numbers take the unsigned form, which same() then demands of the decoder: 5 is
    // unsigned, -5 is signed.
    return v >= 0 ? json(static_cast<std::uint64_t>(v)) : json(v);
  }
  double real() { return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_); }
  std::string text() {
    // Whole UTF-8 characters of one to four bytes, so byte length and character count differ: "é€"
    // is two characters and five bytes. Joining whole pieces keeps the text valid UTF-8, which
    // json::dump() needs when it prints a failure.
    static const std::string PIECES[] = {"a", "Z", "0", " ", "é", "€", "😀", "\"", "\n"};
    std::string s;
    for (std::uint64_t i = below(6); i > 0; --i) s += PIECES[below(std::size(PIECES))];
    return s;
  }

  std::mt19937_64 rng_;
};

// Exact equality, number forms included.
bool same(const json& a, const json& b) {
  // nlohmann's own == calls 1, 1u and 1.0 equal, so the types are compared first and == only
  // decides between scalars of one type.
  if (a.type() != b.type()) return false;
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size()) return false;
    // The sizes are equal here, so checking ia alone keeps ib in range. Objects iterate in
    // ascending key order, so equal keys meet at the same step.
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
      if (a.is_object() && ia.key() != ib.key()) return false;
      if (!same(*ia, *ib)) return false;
    }
    return true;
  }
  return a == b;
}

// Each round encodes a fresh value, decodes it and encodes the result again. The decoder must
// leave no bytes over and return the exact value, and the second encoding must match the first.
// The fixed seed makes a failure repeat under the same standard library.
TEST(DynProperty, JsonToBytesToJsonIsIdentity) {
  Gen g(0x5eed);
  for (int round = 0; round < 2000; ++round) {
    OwnedNamedType s = g.schema(4);
    json v = g.value(s);
    auto bytes = velloc_dyn::ser::to_stdvec_dyn(s, v);
    ASSERT_TRUE(bytes) << debug_string(s) << "\n" << v.dump();
    auto back = velloc_dyn::de::de_named_type(s, *bytes);
    ASSERT_TRUE(back) << debug_string(s) << "\n" << v.dump();
    EXPECT_TRUE(back->second.empty());
    ASSERT_TRUE(same(back->first, v)) << debug_string(s) << "\n"
                                      << v.dump() << "\n"
                                      << back->first.dump();
    EXPECT_EQ(*velloc_dyn::ser::to_stdvec_dyn(s, back->first), *bytes);
  }
}

// A typed record touching every kind the converter handles.
struct Leaf {
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
struct Mini {
  std::uint16_t a = 0;
  std::optional<std::string> b;
  friend bool operator==(const Mini&, const Mini&) = default;
};
struct Pair {
  std::int8_t x = 0;
  bool y = false;
  friend bool operator==(const Pair&, const Pair&) = default;
};
// One alternative for each variant shape, in the order of the variants in Describe<Choice>.
// Equality comes from std::variant, whose operator== also accepts the derived type.
struct Choice : std::variant<Leaf, double, Pair, Mini> {
  using variant::variant;
};
struct Id {
  std::uint64_t v = 0;
  friend bool operator==(const Id&, const Id&) = default;
};
struct Marker {
  friend bool operator==(const Marker&, const Marker&) = default;
};
// The members, the F list in Describe<Everything> and the assignments in the test run in parallel;
// a new member needs an entry in all three to be exercised.
struct Everything {
  bool b = false;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  velloc::i128 i128 = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  velloc::u128 u128 = 0;
  velloc::Usize us;
  velloc::Isize is;
  float f32 = 0;
  double f64 = 0;
  std::string s;
  velloc::ByteArray bytes;
  std::vector<std::uint8_t> seq_u8;
  std::optional<Mini> opt;
  velloc::Unit unit;
  Marker marker;
  Id id;
  std::vector<Choice> choices;
  std::tuple<std::uint32_t, std::string> tup;
  std::array<std::uint8_t, 4> arr{};
  Pair pair;
  std::map<std::string, std::int32_t> map;
  friend bool operator==(const Everything&, const Everything&) = default;
};

}  // namespace

// The unnamed namespace is closed first because a specialization of velloc::Describe has to be
// declared in velloc or a namespace that encloses it.
template <>
struct velloc::Describe<Mini>
    : velloc::Struct<"Mini", velloc::field<"a", &Mini::a>, velloc::field<"b", &Mini::b>> {};
template <>
struct velloc::Describe<Pair> : velloc::TupleStruct<"Pair", &Pair::x, &Pair::y> {};
template <>
struct velloc::Describe<Choice>
    : velloc::Enum<"Choice", velloc::unit_variant<"Leaf", Leaf>,
                   velloc::newtype_variant<"Num", double>, velloc::tuple_variant<"Two", Pair>,
                   velloc::struct_variant<"Rec", Mini>> {};
template <>
struct velloc::Describe<Id> : velloc::Newtype<"Id", &Id::v> {};
template <>
struct velloc::Describe<Marker> : velloc::UnitStruct<"Marker"> {};
// Builds the field name and the member pointer from one token, so the two cannot drift apart:
// F(u8) gives field<"u8", &Everything::u8>.
#define F(name) velloc::field<#name, &Everything::name>
template <>
struct velloc::Describe<Everything>
    : velloc::Struct<"Everything", F(b), F(i8), F(i16), F(i32), F(i64), F(i128), F(u8), F(u16),
                     F(u32), F(u64), F(u128), F(us), F(is), F(f32), F(f64), F(s), F(bytes),
                     F(seq_u8), F(opt), F(unit), F(marker), F(id), F(choices), F(tup), F(arr),
                     F(pair), F(map)> {};
#undef F

namespace {

// Fills a record, encodes it with the typed codec, turns those bytes into JSON through the schema
// derived from the same type, and encodes the JSON again. Both encodings must be identical, and
// the typed decoder must rebuild the record from the converter's bytes.
TEST(DynProperty, TypedCodecAndConverterAgree) {
  std::mt19937_64 rng(42);
  // Takes the top bits of one draw, so r(3) is 0 to 7; sr below does the same with the sign kept,
  // so sr(8) is -128 to 127. bits must be 1 to 64, since 0 would shift by the full width, which is
  // undefined.
  auto r = [&](int bits) { return rng() >> (64 - bits); };
  auto sr = [&](int bits) { return static_cast<std::int64_t>(rng()) >> (64 - bits); };
  OwnedNamedType schema = OwnedNamedType::from(velloc_schema::schema::named_type_of<Everything>());
  for (int round = 0; round < 500; ++round) {
    Everything e;
    e.b = r(1);
    e.i8 = static_cast<std::int8_t>(sr(8));
    e.i16 = static_cast<std::int16_t>(sr(16));
    e.i32 = static_cast<std::int32_t>(sr(32));
    e.i64 = sr(64) >> r(6);
    // The 128-bit fields get 64-bit values because a JSON integer cannot hold more.
    e.i128 = sr(64);
    e.u8 = static_cast<std::uint8_t>(r(8));
    e.u16 = static_cast<std::uint16_t>(r(16));
    e.u32 = static_cast<std::uint32_t>(r(32));
    e.u64 = r(64) >> r(6);
    e.u128 = r(64);
    e.us.value = r(40);
    e.is.value = sr(40);
    // Dividing by 7 mostly gives fractions that binary cannot hold exactly, so the low bits are in
    // use. The float still survives JSON, as widening to double and narrowing back loses nothing.
    e.f32 = static_cast<float>(sr(20)) / 7.0f;
    e.f64 = static_cast<double>(sr(50)) / 3.0;
    e.s = std::string(r(4), 'x') + "é";
    e.bytes.bytes.assign(r(3), 0xAB);
    e.seq_u8.assign(r(3), 7);
    if (r(1))
      e.opt = Mini{static_cast<std::uint16_t>(r(16)),
                   r(1) ? std::optional<std::string>("m") : std::nullopt};
    e.id.v = r(64);
    for (std::uint64_t i = r(2); i > 0; --i) {
      switch (r(2)) {
        case 0:
          e.choices.emplace_back(Leaf{});
          break;
        case 1:
          e.choices.emplace_back(static_cast<double>(sr(30)));
          break;
        case 2:
          e.choices.emplace_back(Pair{static_cast<std::int8_t>(sr(8)), true});
          break;
        default:
          e.choices.emplace_back(Mini{3, "q"});
          break;
      }
    }
    e.tup = {static_cast<std::uint32_t>(r(32)), "t"};
    e.arr = {1, 2, 3, static_cast<std::uint8_t>(r(8))};
    e.pair = {-1, false};
    // Repeated keys overwrite. std::map and the json object both iterate keys in byte order, "k10"
    // before "k9", so both encoders meet the entries in the same sequence; an unordered container
    // here could break the byte comparison.
    for (std::uint64_t i = r(2); i > 0; --i)
      e.map["k" + std::to_string(r(8))] = static_cast<std::int32_t>(sr(32));

    auto typed = *velloc::ser::serialize_with_flavor(e);
    auto decoded = velloc_dyn::de::de_named_type(schema, typed);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->second.empty());
    auto dyn = velloc_dyn::ser::to_stdvec_dyn(schema, decoded->first);
    ASSERT_TRUE(dyn) << decoded->first.dump();
    ASSERT_EQ(*dyn, typed) << decoded->first.dump();
    EXPECT_EQ(*velloc::de::from_bytes<Everything>(*dyn), e);
  }
}

}  // namespace
