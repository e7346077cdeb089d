/*
 * Computes a key from a path and an owned schema tree at run time, and writes keys as text. The
 * path's bytes are hashed first, and the walk then carries the same state through the tree depth
 * first. The tags and their order must match hash_sdm_type in the header, or one schema would get
 * different keys in its static and owned forms.
 */
#include "velloc_schema/key.h"

#include <iterator>

#include "velloc_schema/owned.h"

namespace velloc_schema::key {

using schema::owned::OwnedDataModelType;
using schema::owned::OwnedNamedType;
using schema::owned::OwnedNamedValue;

// Each byte is followed by a blank, the last one too: the key of 1 gives "Key(1 0 0 0 0 0 0 0 )".
std::string debug_string(const Key& k) {
  std::string s;
  write_debug(std::back_inserter(s), k);
  return s;
}

namespace hash::fnv1a64_owned {

namespace {

std::uint64_t walk(std::uint64_t state, const OwnedDataModelType& t);

std::uint64_t walk_fields(std::uint64_t state, const std::vector<OwnedNamedValue>& fields) {
  for (const auto& f : fields) state = walk(fold(state, f.name), f.ty.ty);
  return state;
}

std::uint64_t walk(std::uint64_t state, const OwnedDataModelType& t) {
  using velloc::Kind;
  using velloc::VariantShape;
  state = fold(state, kind_tag(t.kind));
  switch (t.kind) {
    case Kind::Option:
    case Kind::NewtypeStruct:
    case Kind::Seq:
    case Kind::Map:
    case Kind::Tuple:
    case Kind::TupleStruct:
      // One loop serves one child, key then value, or a list of elements, because children holds
      // them in hashing order.
      for (const auto& c : t.children) state = walk(state, c.ty);
      return state;
    case Kind::Struct:
      return walk_fields(state, t.fields);
    case Kind::Enum:
      for (const auto& v : t.variants) {
        state = fold(fold(state, v.name), shape_tag(v.ty.shape));
        // No switch on the shape is needed: a well-formed variant fills at most one of the two
        // lists, and an empty list adds nothing.
        for (const auto& e : v.ty.elems) state = walk(state, e.ty);
        state = walk_fields(state, v.ty.fields);
      }
      return state;
    default:
      return state;
  }
}

}  // namespace

std::uint64_t hash_named_type_owned(std::uint64_t state, const OwnedNamedType& t) {
  return walk(state, t.ty);
}

}  // namespace hash::fnv1a64_owned

Key key_of(std::string_view path, const OwnedNamedType& t) {
  return Key::from_u64(
      hash::fnv1a64_owned::hash_named_type_owned(hash::fold(hash::FNV_OFFSET_BASIS, path), t));
}

}  // namespace velloc_schema::key
