#pragma once
// The kinds of the data model. The numeric value of each is its index in the schema encoding and
// is never renumbered.

#include <cstdint>

namespace velloc {

enum class Kind : std::uint8_t {
  Bool,
  I8,
  U8,
  I16,
  I32,
  I64,
  I128,
  U16,
  U32,
  U64,
  U128,
  Usize,
  Isize,
  F32,
  F64,
  Char,
  String,
  ByteArray,
  Option,
  Unit,
  UnitStruct,
  NewtypeStruct,
  Seq,
  Tuple,
  TupleStruct,
  Map,
  Struct,
  Enum,
  Schema,
};

inline constexpr std::uint32_t KIND_COUNT = 29;

// The shape of one enum variant, in wire order.
enum class VariantShape : std::uint8_t { Unit, Newtype, Tuple, Struct };

inline constexpr std::uint32_t VARIANT_SHAPE_COUNT = 4;

}  // namespace velloc
