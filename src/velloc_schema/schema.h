#pragma once
// The static schema trees of the program's own wire types: read-only, built at compile time from
// each type's velloc::Describe, shared between all users (every u32 field points at one u32 node).

#include <array>
#include <span>
#include <string_view>

#include "velloc/describe.h"

namespace velloc_schema::schema {

using velloc::Kind;
using velloc::VariantShape;

struct DataModelType;
struct DataModelVariant;

struct NamedType {
  std::string_view name;
  const DataModelType* ty;
};

struct NamedValue {
  std::string_view name;
  const NamedType* ty;
};

struct NamedVariant {
  std::string_view name;
  const DataModelVariant* ty;
};

struct DataModelVariant {
  VariantShape shape = VariantShape::Unit;
  const NamedType* child = nullptr;         // Newtype
  std::span<const NamedType* const> elems;  // Tuple
  std::span<const NamedValue> fields;       // Struct
};

// One of the 29 kinds; only the members that kind uses are set.
struct DataModelType {
  Kind kind = Kind::Unit;
  const NamedType* child = nullptr;         // Option, NewtypeStruct, Seq; the key of a Map
  const NamedType* val = nullptr;           // the value of a Map
  std::span<const NamedType* const> elems;  // Tuple, TupleStruct
  std::span<const NamedValue> fields;       // Struct
  std::span<const NamedVariant> variants;   // Enum
};

namespace detail {

template <class T>
struct node;
template <class V>
struct variant_node;

template <class L>
struct elem_ptrs;
template <class... Ts>
struct elem_ptrs<velloc::type_list<Ts...>> {
  static constexpr std::array<const NamedType*, sizeof...(Ts)> value{&node<Ts>::named...};
};

template <class L>
struct field_array;
template <class... Fs>
struct field_array<velloc::type_list<Fs...>> {
  static constexpr std::array<NamedValue, sizeof...(Fs)> value{
      NamedValue{Fs::name, &node<typename Fs::type>::named}...};
};

template <class L>
struct variant_array;
template <class... Vs>
struct variant_array<velloc::type_list<Vs...>> {
  static constexpr std::array<NamedVariant, sizeof...(Vs)> value{
      NamedVariant{Vs::name, &variant_node<Vs>::dm}...};
};

template <class V>
constexpr DataModelVariant make_variant() {
  DataModelVariant v{};
  v.shape = V::shape;
  using T = typename V::type;
  if constexpr (V::shape == VariantShape::Newtype) {
    v.child = &node<T>::named;
  } else if constexpr (V::shape == VariantShape::Tuple) {
    v.elems = elem_ptrs<typename velloc::Describe<T>::elems>::value;
  } else if constexpr (V::shape == VariantShape::Struct) {
    v.fields = field_array<typename velloc::Describe<T>::fields>::value;
  }
  return v;
}

template <class T>
constexpr DataModelType make_type() {
  using D = velloc::Describe<T>;
  DataModelType t{};
  t.kind = D::kind;
  if constexpr (requires { typename D::child; }) t.child = &node<typename D::child>::named;
  if constexpr (requires { typename D::key; }) {
    t.child = &node<typename D::key>::named;
    t.val = &node<typename D::val>::named;
  }
  if constexpr (requires { typename D::elems; }) t.elems = elem_ptrs<typename D::elems>::value;
  if constexpr (requires { typename D::fields; }) t.fields = field_array<typename D::fields>::value;
  if constexpr (requires { typename D::variants; }) {
    t.variants = variant_array<typename D::variants>::value;
  }
  return t;
}

template <class T>
struct node {
  static constexpr DataModelType dm = make_type<T>();
  static constexpr NamedType named{velloc::Describe<T>::name, &dm};
};

template <class V>
struct variant_node {
  static constexpr DataModelVariant dm = make_variant<V>();
};

}  // namespace detail

// The static schema of a described type.
template <velloc::Described T>
constexpr const NamedType& named_type_of() {
  return detail::node<T>::named;
}

}  // namespace velloc_schema::schema
