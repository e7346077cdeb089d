#pragma once
// The owned schema tree: what devices report, the registry stores, both APIs return and the JSON
// conversion walks. Every node owns its children; there is no sharing and there are no cycles.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velloc/describe.h"
#include "velloc_schema/schema.h"

namespace velloc_schema::schema {

// The deepest tree any decoder accepts (schemas in velloc form, the schema topic, stored records
// and device reports alike), counted in nested named types with the root at depth 1. Every
// recursive operation on a tree (equality, hashing, keys, text, JSON conversion) relies on it to
// keep a device-supplied tree from overflowing the stack.
inline constexpr std::size_t MAX_SCHEMA_DEPTH = 128;

}  // namespace velloc_schema::schema

namespace velloc_schema::schema::owned {

struct OwnedNamedType;
struct OwnedNamedValue;
struct OwnedNamedVariant;

struct OwnedDataModelVariant {
  VariantShape shape = VariantShape::Unit;
  std::vector<OwnedNamedType> elems;    // Newtype: the one child; Tuple: the elements
  std::vector<OwnedNamedValue> fields;  // Struct

  const OwnedNamedType& child() const;
};

struct OwnedDataModelType {
  Kind kind = Kind::Unit;
  // Option, NewtypeStruct, Seq: the one child; Map: key then value; Tuple, TupleStruct: elements.
  std::vector<OwnedNamedType> children;
  std::vector<OwnedNamedValue> fields;      // Struct
  std::vector<OwnedNamedVariant> variants;  // Enum

  const OwnedNamedType& child() const;
  const OwnedNamedType& key() const;
  const OwnedNamedType& val() const;
};

struct OwnedNamedType {
  std::string name;
  OwnedDataModelType ty;

  // A deep owned copy of a static tree; a node referenced twice becomes two subtrees.
  static OwnedNamedType from(const NamedType& t);
};

struct OwnedNamedValue {
  std::string name;
  OwnedNamedType ty;

  static OwnedNamedValue from(const NamedValue& v);
};

struct OwnedNamedVariant {
  std::string name;
  OwnedDataModelVariant ty;
};

inline const OwnedNamedType& OwnedDataModelVariant::child() const { return elems.front(); }
inline const OwnedNamedType& OwnedDataModelType::child() const { return children.front(); }
inline const OwnedNamedType& OwnedDataModelType::key() const { return children[0]; }
inline const OwnedNamedType& OwnedDataModelType::val() const { return children[1]; }

// Structural equality: names count, children in order.
bool operator==(const OwnedNamedType& a, const OwnedNamedType& b);
bool operator==(const OwnedDataModelType& a, const OwnedDataModelType& b);
bool operator==(const OwnedNamedValue& a, const OwnedNamedValue& b);
bool operator==(const OwnedNamedVariant& a, const OwnedNamedVariant& b);
bool operator==(const OwnedDataModelVariant& a, const OwnedDataModelVariant& b);

// Consistent with equality: names, kind indexes, list lengths and every child contribute.
std::size_t hash_value(const OwnedNamedType& t) noexcept;

// The velloc form of a tree, and its decoding with the depth limit above (DeCustom beyond it, and
// for kind or shape indexes past the last).
void encode(velloc::Writer& w, const OwnedNamedType& t);
bool decode(velloc::Reader& r, OwnedNamedType& t);
// Reads past one encoded tree, building nothing: it fails where decode would, with the same error,
// and otherwise leaves the reader where decode would.
bool skip(velloc::Reader& r);

// The structured debug form used in logs: OwnedNamedType { name: "u32", ty: U32 }.
std::string debug_string(const OwnedNamedType& t);
std::string debug_string(const OwnedDataModelType& t);

// A text as the debug form quotes it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string debug_quote(std::string_view s);

// The kind's name as the schema model spells it: "Bool", "I8", ..., "Schema".
std::string_view kind_name(Kind k);

// The text form at top level (the display form).
std::string to_string(const OwnedNamedType& t);

}  // namespace velloc_schema::schema::owned

template <>
struct std::hash<velloc_schema::schema::owned::OwnedNamedType> {
  std::size_t operator()(const velloc_schema::schema::owned::OwnedNamedType& t) const noexcept {
    return velloc_schema::schema::owned::hash_value(t);
  }
};

// A schema carried as a value (the Schema kind): a tree in its own encoding.
template <>
struct velloc::Describe<velloc_schema::schema::owned::OwnedNamedType>
    : velloc::detail::Leaf<velloc::Kind::Schema, "OwnedNamedType", 2> {
  static void encode(Writer& w, const velloc_schema::schema::owned::OwnedNamedType& t) {
    velloc_schema::schema::owned::encode(w, t);
  }
  static bool decode(Reader& r, velloc_schema::schema::owned::OwnedNamedType& t) {
    return velloc_schema::schema::owned::decode(r, t);
  }
};
