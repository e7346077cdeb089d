/*
 * Defines plain message structs, gives each a compile-time description, and then declares endpoint
 * types that tie a path to a request and a response type. Order matters: the structs come first,
 * their velloc::Describe specialisations next, and the endpoints last, because a specialisation
 * must be declared before anything makes the compiler instantiate it. Keys are worked out from the
 * paths and the descriptions, so an edit to a path, a field name or a field type here can move a
 * key that peers rely on. The lists at the end gather the types, endpoints and topics that make up
 * the interface.
 */
#pragma once
// The interface tester's interface: one endpoint per kind of the data model, each answering with a
// fixed function of its request, so that everything driven by schemas can be tried on every kind
// of value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "icd/fw.h"
#include "icd/sim.h"
#include "velloc/describe.h"
#include "velloc_rpc/icd.h"
#include "velloc_rpc/server/schema_table.h"
#include "velloc_rpc/standard_icd.h"

namespace tarnwick_sim_icd::interface_tester {

// One unsigned integer of each width from 8 to 128 bits, so a single value exercises them all. It
// is a request by itself in StructUToIEndpoint and a building block of Beta and Delta.
struct AlphaUnsigned {
  std::uint8_t a = 0;
  std::uint16_t b = 0;
  std::uint32_t c = 0;
  std::uint64_t d = 0;
  velloc::u128 e = 0;
  friend bool operator==(const AlphaUnsigned&, const AlphaUnsigned&) = default;
};

// Matches AlphaUnsigned name for name and width for width, so StructUToIEndpoint has a signed
// field for each unsigned one.
struct AlphaSigned {
  std::int8_t a = 0;
  std::int16_t b = 0;
  std::int32_t c = 0;
  std::int64_t d = 0;
  velloc::i128 e = 0;
  friend bool operator==(const AlphaSigned&, const AlphaSigned&) = default;
};

// Carries two operands in one value, since an endpoint takes a single request type.
struct Beta {
  AlphaUnsigned in_left;
  AlphaUnsigned in_right;
  friend bool operator==(const Beta&, const Beta&) = default;
};

// The response to a Beta. Each bool stands for a whole pair of AlphaUnsigned values, so it cannot
// tell which of the five fields was concerned. Wrapped and saturated results need members of their
// own because they differ once a width overflows: in 8 bits, 250 + 10 wraps to 4 but saturates at
// 255.
struct Delta {
  AlphaUnsigned add_wrapping;
  AlphaUnsigned add_saturating;
  bool any_add_outrange = false;
  AlphaUnsigned sub_wrapping;
  AlphaUnsigned sub_saturating;
  bool any_sub_outrange = false;
  friend bool operator==(const Delta&, const Delta&) = default;
};

// The payloads of ExampleEnum's variants; NewtypeVariant holds its f32 directly.
struct UnitVariant {
  // Comparing two std::variant values compares their active alternatives, so even an empty payload
  // needs an equality. Two of these are equal in every case.
  friend bool operator==(UnitVariant, UnitVariant) = default;
};
// Described by position, so the member names serve C++ code only and do not enter the description.
struct TupleVariant {
  std::uint8_t number = 0;
  bool flag = false;
  std::string text;
  friend bool operator==(const TupleVariant&, const TupleVariant&) = default;
};
// Described by field name, unlike TupleVariant, so renaming a field in its description changes the
// schema.
struct StructVariant {
  std::uint8_t alpha = 0;
  bool beta = false;
  friend bool operator==(const StructVariant&, const StructVariant&) = default;
};

// 0 UnitVariant, 1 NewtypeVariant(f32), 2 TupleVariant(u8, bool, String),
// 3 StructVariant { alpha: u8, beta: bool }.
struct ExampleEnum : std::variant<UnitVariant, float, TupleVariant, StructVariant> {
  using variant::variant;
};

// Carries no data, but is a named type with a description of its own, distinct from velloc::Unit.
struct MyUnitStruct {
  friend bool operator==(MyUnitStruct, MyUnitStruct) = default;
};

// A named wrapper around one double. The defaulted equality follows floating-point rules: a NaN
// differs from itself, and 0.0 equals -0.0, so a comparison does not prove that the bits are the
// same.
struct MyNtStruct {
  double value = 0;
  friend bool operator==(const MyNtStruct&, const MyNtStruct&) = default;
};

// Same schema as MyNtStruct but for its name, so each is used on a path of its own.
struct OneTupStruct {
  // Compared as a double, with the same NaN behaviour as MyNtStruct.
  double value = 0;
  friend bool operator==(const OneTupStruct&, const OneTupStruct&) = default;
};

// Pairs a fixed-size member with a string of varying length, the named counterpart of the
// std::tuple in EchoTwoTupEndpoint.
struct TwoTupStruct {
  bool first = false;
  std::string second;
  friend bool operator==(const TwoTupStruct&, const TwoTupStruct&) = default;
};

// Mixes signed and unsigned members of three widths, in the same order as the std::tuple of
// EchoThreeTupEndpoint.
struct ThreeTupStruct {
  std::int8_t first = 0;
  std::uint16_t second = 0;
  std::int32_t third = 0;
  friend bool operator==(const ThreeTupStruct&, const ThreeTupStruct&) = default;
};

}  // namespace tarnwick_sim_icd::interface_tester

// The specialisations stand at global scope because a member template of velloc can only be
// specialised from a namespace that encloses it; that is why the tester's namespace closes above
// and opens again below. The quoted field names enter the keys, whereas the quoted type name does
// not.
template <>
struct velloc::Describe<tarnwick_sim_icd::interface_tester::AlphaUnsigned>
    : velloc::Struct<"AlphaUnsigned",
                     velloc::field<"a", &tarnwick_sim_icd::interface_tester::AlphaUnsigned::a>,
                     velloc::field<"b", &tarnwick_sim_icd::interface_tester::AlphaUnsigned::b>,
                     velloc::field<"c", &tarnwick_sim_icd::interface_tester::AlphaUnsigned::c>,
                     velloc::field<"d", &tarnwick_sim_icd::interface_tester::AlphaUnsigned::d>,
                     velloc::field<"e", &tarnwick_sim_icd::interface_tester::AlphaUnsigned::e>> {};
// Uses the field names of AlphaUnsigned's description, and type names stay out of the keys, so
// only the integer types can set the two schemas apart.
template <>
struct velloc::Describe<tarnwick_sim_icd::interface_tester::AlphaSigned>
    : velloc::Struct<"AlphaSigned",
                     velloc::field<"a", &tarnwick_sim_icd::interface_tester::AlphaSigned::a>,
                     velloc::field<"b", &tarnwick_sim_icd::interface_tester::AlphaSigned::b>,
                     velloc::field<"c", &tarnwick_sim_icd::interface_tester::AlphaSigned::c>,
                     velloc::field<"d", &tarnwick_sim_icd::interface_tester::AlphaSigned::d>,
                     velloc::field<"e", &tarnwick_sim_icd::interface_tester::AlphaSigned::e>> {};
// Both fields have a described type, so a change to AlphaUnsigned's description carries through to
// Beta and Delta and to the endpoints that use them.
template <>
struct velloc::Describe<tarnwick_sim_icd::interface_tester::Beta>
    : velloc::Struct<
          "Beta", velloc::field<"in_left", &tarnwick_sim_icd::interface_tester::Beta::in_left>,
          velloc::field<"in_right", &tarnwick_sim_icd::interface_tester::Beta::in_right>> {};
// Four members share the type AlphaUnsigned and two are bool, so their types cannot reveal a name
// paired with the wrong member. Check each pair by eye when editing.
template <>
struct velloc::Describe<tarnwick_sim_icd::interface_tester::Delta>
    : velloc::Struct<
          "Delta",
          velloc::field<"add_wrapping", &tarnwick_sim_icd::interface_tester::Delta::add_wrapping>,
          velloc::field<"add_saturating",
                        &tarnwick_sim_icd::interface_tester::Delta::add_saturating>,
          velloc::field<"any_add_outrange",
                        &tarnwick_sim_icd::interface_tester::Delta::any_add_outrange>,
          velloc::field<"sub_wrapping", &tarnwick_sim_icd::interface_tester::Delta::sub_wrapping>,
          velloc::field<"sub_saturating",
                        &tarnwick_sim_icd::interface_tester::Delta::sub_saturating>,
          velloc::field<"any_sub_outrange",
                        &tarnwick_sim_icd::interface_tester::Delta::any_sub_outrange>> {};
// Only member pointers are listed, so their order is what defines the elements: number, flag,
// text.
template <>
struct velloc::Describe<tarnwick_sim_icd::interface_tester::TupleVariant>
    : velloc::TupleStruct<"TupleVariant", &tarnwick_sim_icd::interface_tester::TupleVariant::number,
                          &tarnwick_sim_icd::interface_tester::TupleVariant::flag,
                          &tarnwick_sim_icd::interface_tester::TupleVariant::text> {};
// The names "alpha" and "beta" are part of the schema and must stay as they are for keys to hold.
template <>
struct velloc::Describe<tarnwick_sim_icd::interface_tester::StructVariant>
    : velloc::Struct<
          "StructVariant",
          velloc::field<"alpha", &tarnwick_sim_icd::interface_tester::StructVariant::alpha>,
          velloc::field<"beta", &tarnwick_sim_icd::interface_tester::StructVariant::beta>> {};
// Entries follow the order of the std::variant alternatives, so the third entry describes index 2,
// TupleVariant. Reordering one list without the other would pair a name with the wrong payload.
// The float is named directly, having no payload struct.
template <>
struct velloc::Describe<tarnwick_sim_icd::interface_tester::ExampleEnum>
    : velloc::Enum<
          "ExampleEnum",
          velloc::unit_variant<"UnitVariant", tarnwick_sim_icd::interface_tester::UnitVariant>,
          velloc::newtype_variant<"NewtypeVariant", float>,
          velloc::tuple_variant<"TupleVariant", tarnwick_sim_icd::interface_tester::TupleVariant>,
          velloc::struct_variant<"StructVariant",
                                 tarnwick_sim_icd::interface_tester::StructVariant>> {};
// There is no member to list, so the description consists of the name alone.
template <>
struct velloc::Describe<tarnwick_sim_icd::interface_tester::MyUnitStruct>
    : velloc::UnitStruct<"MyUnitStruct"> {};
// A newtype names its one member by pointer, so renaming `value` in C++ leaves the schema as it
// is.
template <>
struct velloc::Describe<tarnwick_sim_icd::interface_tester::MyNtStruct>
    : velloc::Newtype<"MyNtStruct", &tarnwick_sim_icd::interface_tester::MyNtStruct::value> {};
// Differs from MyNtStruct's description in its type name alone, which does not enter a key; on
// equal paths the two would therefore get equal keys.
template <>
struct velloc::Describe<tarnwick_sim_icd::interface_tester::OneTupStruct>
    : velloc::Newtype<"OneTupStruct", &tarnwick_sim_icd::interface_tester::OneTupStruct::value> {};
// Elements are positional: the bool first, then the string.
template <>
struct velloc::Describe<tarnwick_sim_icd::interface_tester::TwoTupStruct>
    : velloc::TupleStruct<"TwoTupStruct", &tarnwick_sim_icd::interface_tester::TwoTupStruct::first,
                          &tarnwick_sim_icd::interface_tester::TwoTupStruct::second> {};
// Three integer types in a fixed order; swapping two pointers changes the schema.
template <>
struct velloc::Describe<tarnwick_sim_icd::interface_tester::ThreeTupStruct>
    : velloc::TupleStruct<"ThreeTupStruct",
                          &tarnwick_sim_icd::interface_tester::ThreeTupStruct::first,
                          &tarnwick_sim_icd::interface_tester::ThreeTupStruct::second,
                          &tarnwick_sim_icd::interface_tester::ThreeTupStruct::third> {};

namespace tarnwick_sim_icd::interface_tester {

using velloc::i128;
using velloc::u128;
using velloc::Unit;
using velloc_rpc::Endpoint;

// Request and response are both bool and so share one key, which means that the key alone does not
// tell a request from its response.
struct InvertEndpoint : Endpoint<"simulator/invert", bool, bool> {};
// The ranges overlap only in part: 200 fits std::uint8_t but lies outside std::int8_t, which ends
// at 127. The same holds for the wider pairs below.
struct U8ToI8Endpoint : Endpoint<"simulator/convert/u8i8", std::uint8_t, std::int8_t> {};
struct U16ToI16Endpoint : Endpoint<"simulator/convert/u16i16", std::uint16_t, std::int16_t> {};
struct U32ToI32Endpoint : Endpoint<"simulator/convert/u32i32", std::uint32_t, std::int32_t> {};
struct U64ToI64Endpoint : Endpoint<"simulator/convert/u64i64", std::uint64_t, std::int64_t> {};
struct U128ToI128Endpoint : Endpoint<"simulator/convert/u128i128", u128, i128> {};
// The opposite direction, where the negative half has no unsigned equal: -1 is a valid request but
// no std::uint8_t value.
struct I8ToU8Endpoint : Endpoint<"simulator/convert/i8u8", std::int8_t, std::uint8_t> {};
struct I16ToU16Endpoint : Endpoint<"simulator/convert/i16u16", std::int16_t, std::uint16_t> {};
struct I32ToU32Endpoint : Endpoint<"simulator/convert/i32u32", std::int32_t, std::uint32_t> {};
struct I64ToU64Endpoint : Endpoint<"simulator/convert/i64u64", std::int64_t, std::uint64_t> {};
struct I128ToU128Endpoint : Endpoint<"simulator/convert/i128u128", i128, u128> {};
struct SineF32Endpoint : Endpoint<"simulator/sine/f32", float, float> {};
// Answers the cosine, not the sine.
struct SineF64Endpoint : Endpoint<"simulator/sine/f64", double, double> {};
struct LowercaseEndpoint : Endpoint<"simulator/convert/lowercase", std::string, std::string> {};
// Both sides are optional, so a missing string and a missing number can each be expressed without
// an error type.
struct OptStrNumEndpoint
    : Endpoint<"simulator/convert/optstrnum", std::optional<std::string>, std::optional<double>> {};
// Neither direction carries data, which makes it a test of an empty body.
struct EchoUnitEndpoint : Endpoint<"simulator/echo/unit", Unit, Unit> {};
struct EchoUnitStructEndpoint : Endpoint<"simulator/echo/unitstruct", MyUnitStruct, MyUnitStruct> {
};
// Shares its request schema with EchoOneTupStructEndpoint apart from the type name; the differing
// path keeps their keys apart, as keys.cpp asserts.
struct SineNtEndpoint : Endpoint<"simulator/sine/nt", MyNtStruct, MyNtStruct> {};
// The response holds plain doubles, so unlike OptStrNumEndpoint it has no way to mark a single
// element as absent.
struct SeqStrNumEndpoint
    : Endpoint<"simulator/convert/seqstrnum", std::vector<std::string>, std::vector<double>> {};
// A tuple of one element is a kind of its own in the data model, not the same as a bare double.
struct EchoOneTupEndpoint
    : Endpoint<"simulator/echo/onetup", std::tuple<double>, std::tuple<double>> {};
struct EchoTwoTupEndpoint : Endpoint<"simulator/echo/twotup", std::tuple<bool, std::string>,
                                     std::tuple<bool, std::string>> {};
struct EchoThreeTupEndpoint
    : Endpoint<"simulator/echo/threetup", std::tuple<std::int8_t, std::uint16_t, std::int32_t>,
               std::tuple<std::int8_t, std::uint16_t, std::int32_t>> {};
struct EchoOneTupStructEndpoint
    : Endpoint<"simulator/echo/onetupstruct", OneTupStruct, OneTupStruct> {};
struct EchoTwoTupStructEndpoint
    : Endpoint<"simulator/echo/twotupstruct", TwoTupStruct, TwoTupStruct> {};
struct EchoThreeTupStructEndpoint
    : Endpoint<"simulator/echo/threetupstruct", ThreeTupStruct, ThreeTupStruct> {};
// The request maps text to numbers and the response maps text to text. An unordered map holds a
// key once and promises no iteration order, so compare the maps as values rather than by the order
// of their entries.
struct MapStrNumEndpoint
    : Endpoint<"simulator/convert/mapstrnum", std::unordered_map<std::string, double>,
               std::unordered_map<std::string, std::string>> {};
struct StructUToIEndpoint : Endpoint<"simulator/convert/structutoi", AlphaUnsigned, AlphaSigned> {};
struct StructMathEndpoint : Endpoint<"simulator/math/struct", Beta, Delta> {};
// Exercises all four variant shapes through one path, with one key for both directions.
struct EchoEnumEndpoint : Endpoint<"simulator/echo/enum", ExampleEnum, ExampleEnum> {};

// The interface lists, in report order.
using Types = velloc_rpc::server::TypeList<
    std::optional<std::string>, std::optional<double>, MyUnitStruct, MyNtStruct,
    std::vector<std::string>, std::vector<double>, std::tuple<double>,
    std::tuple<bool, std::string>, std::tuple<std::int8_t, std::uint16_t, std::int32_t>,
    OneTupStruct, TwoTupStruct, ThreeTupStruct, std::unordered_map<std::string, double>,
    std::unordered_map<std::string, std::string>, AlphaUnsigned, AlphaSigned, Beta, Delta,
    ExampleEnum, velloc_rpc::standard_icd::SchemaTotals, std::array<std::uint8_t, 8>,
    velloc_schema::key::Key, velloc_rpc::standard_icd::TopicDirection,
    velloc_rpc::standard_icd::OwnedSchemaData>;
using Endpoints = velloc_rpc::server::EndpointList<
    velloc_rpc::standard_icd::PingEndpoint, velloc_rpc::standard_icd::GetAllSchemasEndpoint,
    tarnwick_fw_icd::GetUniqueIdEndpoint, BootloaderResetEndpoint, InvertEndpoint, U8ToI8Endpoint,
    U16ToI16Endpoint, U32ToI32Endpoint, U64ToI64Endpoint, U128ToI128Endpoint, I8ToU8Endpoint,
    I16ToU16Endpoint, I32ToU32Endpoint, I64ToU64Endpoint, I128ToU128Endpoint, SineF32Endpoint,
    SineF64Endpoint, LowercaseEndpoint, OptStrNumEndpoint, EchoUnitEndpoint, EchoUnitStructEndpoint,
    SineNtEndpoint, SeqStrNumEndpoint, EchoOneTupEndpoint, EchoTwoTupEndpoint, EchoThreeTupEndpoint,
    EchoOneTupStructEndpoint, EchoTwoTupStructEndpoint, EchoThreeTupStructEndpoint,
    MapStrNumEndpoint, StructUToIEndpoint, StructMathEndpoint, EchoEnumEndpoint>;
using TopicsIn = velloc_rpc::server::TopicList<>;
using TopicsOut = velloc_rpc::server::TopicList<velloc_rpc::standard_icd::GetAllSchemaDataTopic,
                                                velloc_rpc::standard_icd::LoggingTopic>;

}  // namespace tarnwick_sim_icd::interface_tester
