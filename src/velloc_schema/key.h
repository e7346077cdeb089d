#pragma once
// Keys: 8 bytes naming one message type on one path, the FNV-1a 64-bit hash of the path's bytes
// continued over the type's schema tree, stored least significant byte first.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "velloc/describe.h"
#include "velloc_schema/schema.h"

namespace velloc_schema::schema::owned {
struct OwnedNamedType;
}

namespace velloc_schema::key {

struct Key {
  std::array<std::uint8_t, 8> bytes{};

  static constexpr Key from_u64(std::uint64_t v) {
    Key k;
    for (std::size_t i = 0; i < 8; ++i) k.bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return k;
  }
  constexpr std::uint64_t to_u64() const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return v;
  }
  friend constexpr bool operator==(const Key&, const Key&) = default;
  friend constexpr auto operator<=>(const Key&, const Key&) = default;
};

// "Key(" then each byte in decimal followed by a blank, then ")".
std::string debug_string(const Key& k);
// Writes debug_string(k) to `out`, an output iterator of char, with no string of its own.
template <class Out>
Out write_debug(Out out, const Key& k) {
  constexpr std::string_view OPEN = "Key(";
  out = std::copy(OPEN.begin(), OPEN.end(), out);
  for (const std::uint8_t b : k.bytes) {
    char digits[4];
    const auto end = std::to_chars(digits, digits + sizeof digits, b).ptr;
    out = std::copy(digits, end, out);
    *out++ = ' ';
  }
  *out++ = ')';
  return out;
}

namespace hash {

inline constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

constexpr std::uint64_t fold(std::uint64_t state, std::uint8_t b) {
  return (state ^ b) * FNV_PRIME;
}
constexpr std::uint64_t fold(std::uint64_t state, std::string_view bytes) {
  for (char c : bytes) state = fold(state, static_cast<std::uint8_t>(c));
  return state;
}

// The byte each kind adds to the hash, in kind order.
inline constexpr std::array<std::uint8_t, velloc::KIND_COUNT> KIND_TAGS{
    0x11, 0xC5, 0x3D, 0x1D, 0x0D, 0x0B, 0x02, 0x83, 0xD3, 0x13, 0x8B, 0x6B, 0xAD, 0xEF, 0x71,
    0xC1, 0x25, 0x65, 0x6D, 0x47, 0xBF, 0x9D, 0x03, 0xA7, 0x05, 0x4F, 0x7F, 0xE9, 0xB3};
// The byte each variant shape adds: unit, newtype, tuple, struct.
inline constexpr std::array<std::uint8_t, velloc::VARIANT_SHAPE_COUNT> SHAPE_TAGS{0xB5, 0xDF, 0xC7,
                                                                                  0x67};

constexpr std::uint8_t kind_tag(velloc::Kind k) { return KIND_TAGS[static_cast<std::size_t>(k)]; }
constexpr std::uint8_t shape_tag(velloc::VariantShape s) {
  return SHAPE_TAGS[static_cast<std::size_t>(s)];
}

namespace fnv1a64 {

// Continues the state over a static kind node; type names never enter the hash.
constexpr std::uint64_t hash_sdm_type(std::uint64_t state, const schema::DataModelType& t) {
  using velloc::Kind;
  using velloc::VariantShape;
  state = fold(state, kind_tag(t.kind));
  switch (t.kind) {
    case Kind::Option:
    case Kind::NewtypeStruct:
    case Kind::Seq:
      return hash_sdm_type(state, *t.child->ty);
    case Kind::Map:
      state = hash_sdm_type(state, *t.child->ty);
      return hash_sdm_type(state, *t.val->ty);
    case Kind::Tuple:
    case Kind::TupleStruct:
      for (const schema::NamedType* e : t.elems) state = hash_sdm_type(state, *e->ty);
      return state;
    case Kind::Struct:
      for (const schema::NamedValue& f : t.fields) {
        state = hash_sdm_type(fold(state, f.name), *f.ty->ty);
      }
      return state;
    case Kind::Enum:
      for (const schema::NamedVariant& v : t.variants) {
        state = fold(fold(state, v.name), shape_tag(v.ty->shape));
        switch (v.ty->shape) {
          case VariantShape::Unit:
            break;
          case VariantShape::Newtype:
            state = hash_sdm_type(state, *v.ty->child->ty);
            break;
          case VariantShape::Tuple:
            for (const schema::NamedType* e : v.ty->elems) state = hash_sdm_type(state, *e->ty);
            break;
          case VariantShape::Struct:
            for (const schema::NamedValue& f : v.ty->fields) {
              state = hash_sdm_type(fold(state, f.name), *f.ty->ty);
            }
            break;
        }
      }
      return state;
    default:
      return state;
  }
}

}  // namespace fnv1a64

namespace fnv1a64_owned {
// Continues the state over an owned tree; the root's own name is not hashed.
std::uint64_t hash_named_type_owned(std::uint64_t state, const schema::owned::OwnedNamedType& t);
}  // namespace fnv1a64_owned

}  // namespace hash

// The key of a path and a static schema.
constexpr Key key_of(std::string_view path, const schema::NamedType& t) {
  return Key::from_u64(
      hash::fnv1a64::hash_sdm_type(hash::fold(hash::FNV_OFFSET_BASIS, path), *t.ty));
}
// The key of a path and a described type; usable in static_assert.
template <velloc::Described T>
constexpr Key key_for(std::string_view path) {
  return key_of(path, schema::named_type_of<T>());
}
// The key of a path and an owned schema.
Key key_of(std::string_view path, const schema::owned::OwnedNamedType& t);

}  // namespace velloc_schema::key

template <>
struct velloc::Describe<velloc_schema::key::Key>
    : velloc::Newtype<"Key", &velloc_schema::key::Key::bytes> {};
