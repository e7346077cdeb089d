/*
 * Builds, compares, hashes, encodes, decodes and prints owned schema trees. Trees come from a
 * static schema through from, or from bytes through decode, and both fill the same lists for a
 * given kind. The other operations rely on that layout: they pick child(), key() or val() by kind
 * without checking that the list is long enough. The work is recursive throughout, and decoding
 * enforces the depth limit that bounds it for trees read from input.
 */
#include "velloc_schema/owned.h"

#include <algorithm>

namespace velloc_schema::schema::owned {

namespace {

// The child of a newtype variant becomes the first entry of elems, which is where child() looks
// for it.
OwnedDataModelVariant from_variant(const DataModelVariant& v) {
  OwnedDataModelVariant o{v.shape, {}, {}};
  if (v.child) o.elems.push_back(OwnedNamedType::from(*v.child));
  for (const NamedType* e : v.elems) o.elems.push_back(OwnedNamedType::from(*e));
  for (const NamedValue& f : v.fields) o.fields.push_back(OwnedNamedValue::from(f));
  return o;
}

}  // namespace

OwnedNamedType OwnedNamedType::from(const NamedType& t) {
  OwnedNamedType o;
  o.name = std::string(t.name);
  const DataModelType& d = *t.ty;
  o.ty.kind = d.kind;
  // Child before val matters: for a map this puts the key at index 0 and the value at index 1, as
  // key() and val() expect. Kinds without children leave the lists empty.
  if (d.child) o.ty.children.push_back(from(*d.child));
  if (d.val) o.ty.children.push_back(from(*d.val));
  for (const NamedType* e : d.elems) o.ty.children.push_back(from(*e));
  for (const NamedValue& f : d.fields) o.ty.fields.push_back(OwnedNamedValue::from(f));
  for (const NamedVariant& v : d.variants) {
    o.ty.variants.push_back(OwnedNamedVariant{std::string(v.name), from_variant(*v.ty)});
  }
  return o;
}

OwnedNamedValue OwnedNamedValue::from(const NamedValue& v) {
  return OwnedNamedValue{std::string(v.name), OwnedNamedType::from(*v.ty)};
}

// Names count here but type names do not count in keys, so two types that differ just in a type
// name are unequal and still get the same key on the same path.
bool operator==(const OwnedNamedType& a, const OwnedNamedType& b) {
  return a.name == b.name && a.ty == b.ty;
}
bool operator==(const OwnedDataModelType& a, const OwnedDataModelType& b) {
  return a.kind == b.kind && a.children == b.children && a.fields == b.fields &&
         a.variants == b.variants;
}
bool operator==(const OwnedNamedValue& a, const OwnedNamedValue& b) {
  return a.name == b.name && a.ty == b.ty;
}
bool operator==(const OwnedNamedVariant& a, const OwnedNamedVariant& b) {
  return a.name == b.name && a.ty == b.ty;
}
bool operator==(const OwnedDataModelVariant& a, const OwnedDataModelVariant& b) {
  return a.shape == b.shape && a.elems == b.elems && a.fields == b.fields;
}

namespace {

// Mixes names (std::hash of their bytes), kinds and list lengths of the whole tree.
struct Hasher {
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  // The old state is shifted into the new one, so the result depends on the order of the numbers
  // fed in.
  void num(std::uint64_t n) {
    h ^= n + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdull;
  }
  void byte(std::uint8_t b) { num(b); }
  // std::hash promises equal results only within one run of a program, so this hash suits
  // in-memory tables and must not be stored or sent; keys serve that purpose.
  void text(const std::string& s) { num(std::hash<std::string_view>{}(s)); }
  void type(const OwnedNamedType& t) {
    text(t.name);
    byte(static_cast<std::uint8_t>(t.ty.kind));
    // List lengths keep nesting apart. Without them, a tuple holding (A) and B would feed the same
    // kinds and names as a tuple holding (A, B), if the tuples' names matched.
    num(t.ty.children.size());
    for (const auto& c : t.ty.children) type(c);
    num(t.ty.fields.size());
    for (const auto& f : t.ty.fields) value(f);
    num(t.ty.variants.size());
    for (const auto& v : t.ty.variants) {
      text(v.name);
      byte(static_cast<std::uint8_t>(v.ty.shape));
      num(v.ty.elems.size());
      for (const auto& e : v.ty.elems) type(e);
      num(v.ty.fields.size());
      for (const auto& f : v.ty.fields) value(f);
    }
  }
  void value(const OwnedNamedValue& f) {
    text(f.name);
    type(f.ty);
  }
};

}  // namespace

std::size_t hash_value(const OwnedNamedType& t) noexcept {
  Hasher h;
  h.type(t);
  return static_cast<std::size_t>(h.h);
}

// ---- velloc form ----

namespace {

void encode_str(velloc::Writer& w, const std::string& s) {
  velloc::Describe<std::string>::encode(w, s);
}

void encode_types(velloc::Writer& w, const std::vector<OwnedNamedType>& v) {
  velloc::put_varint<std::uint64_t>(w, v.size());
  for (const auto& t : v) encode(w, t);
}

void encode_fields(velloc::Writer& w, const std::vector<OwnedNamedValue>& v) {
  velloc::put_varint<std::uint64_t>(w, v.size());
  for (const auto& f : v) {
    encode_str(w, f.name);
    encode(w, f.ty);
  }
}

}  // namespace

// Writes the name, one byte for the kind, then whatever the kind calls for. The decoder reads the
// kind as a varint, which agrees with a single byte because the indexes stay below 128. A plain
// u32 becomes 03 75 33 32 08.
void encode(velloc::Writer& w, const OwnedNamedType& t) {
  encode_str(w, t.name);
  const OwnedDataModelType& d = t.ty;
  w.byte(static_cast<std::uint8_t>(d.kind));
  switch (d.kind) {
    case Kind::Option:
    case Kind::NewtypeStruct:
    case Kind::Seq:
      // No count goes out here or for a map, since the kind alone fixes the number of children.
      // The decoder depends on the same rule.
      encode(w, d.child());
      break;
    case Kind::Map:
      encode(w, d.key());
      encode(w, d.val());
      break;
    case Kind::Tuple:
    case Kind::TupleStruct:
      encode_types(w, d.children);
      break;
    case Kind::Struct:
      encode_fields(w, d.fields);
      break;
    case Kind::Enum:
      // The number of variants, then for each its name, shape byte and body. A newtype body is one
      // bare tree, while tuple and struct bodies start with their own count.
      velloc::put_varint<std::uint64_t>(w, d.variants.size());
      for (const auto& v : d.variants) {
        encode_str(w, v.name);
        w.byte(static_cast<std::uint8_t>(v.ty.shape));
        switch (v.ty.shape) {
          case VariantShape::Unit:
            break;
          case VariantShape::Newtype:
            encode(w, v.ty.child());
            break;
          case VariantShape::Tuple:
            encode_types(w, v.ty.elems);
            break;
          case VariantShape::Struct:
            encode_fields(w, v.ty.fields);
            break;
        }
      }
      break;
    default:
      break;
  }
}

namespace {

using velloc::error::Error;

// Fewest bytes of one encoded tree (an empty name and a kind), and of a struct field.
constexpr std::size_t MIN_TYPE = 2;
// One length byte for an empty name plus MIN_TYPE: 1 + 2 = 3.
constexpr std::size_t MIN_FIELD = 3;

// Decodes one tree, or with null targets only reads past it: both make the same checks in the
// same order, so a reader that passes over a tree fails where decoding it would, with the same
// error, and one that succeeds has read exactly the bytes decoding reads.
class Decoder {
 public:
  explicit Decoder(velloc::Reader& r) : r_(r) {}

  // Reads one tree into t, or past it when t is null. The depth is checked before any byte of the
  // node is read: the root is at 1, a node at 128 is accepted and one at 129 fails. A false return
  // leaves the error in the reader.
  bool type(OwnedNamedType* t, std::size_t depth) {
    if (depth > MAX_SCHEMA_DEPTH) return r_.fail(Error::DeCustom);
    if (!name(t ? &t->name : nullptr)) return false;
    std::uint32_t kind;
    if (!velloc::take_varint(r_, kind)) return false;
    // Must come before the cast, since later code uses the kind as an index into tables.
    if (kind >= velloc::KIND_COUNT) return r_.fail(Error::DeCustom);
    OwnedDataModelType* d = t ? &t->ty : nullptr;
    if (d) d->kind = static_cast<Kind>(kind);
    std::vector<OwnedNamedType>* children = d ? &d->children : nullptr;
    switch (static_cast<Kind>(kind)) {
      case Kind::Option:
      case Kind::NewtypeStruct:
      case Kind::Seq:
        return type(next(children), depth + 1);
      case Kind::Map:
        // The && reads the value after the key and stops if the key fails. The second next may
        // move the vector's storage, which is harmless because the key is complete and its pointer
        // is no longer used.
        return type(next(children), depth + 1) && type(next(children), depth + 1);
      case Kind::Tuple:
      case Kind::TupleStruct:
        return types(children, depth + 1);
      case Kind::Struct:
        return fields(d ? &d->fields : nullptr, depth + 1);
      case Kind::Enum:
        return variants(d ? &d->variants : nullptr, depth + 1);
      default:
        // Scalars, byte arrays, Unit, UnitStruct and Schema have no body after the kind.
        return true;
    }
  }

 private:
  template <class T>
  static T* next(std::vector<T>* v) {
    // Appends an empty node and returns its address, or passes null on when skipping. The address
    // holds until the next append to the same list, so a node has to be filled before another is
    // added.
    return v ? &v->emplace_back() : nullptr;
  }

  bool name(std::string* out) {
    if (out) return velloc::Describe<std::string>::decode(r_, *out);
    std::string_view skipped;
    return velloc::Describe<std::string>::take(r_, skipped);
  }

  template <class T>
  bool count(std::uint64_t& n, std::size_t min_size, std::vector<T>* v) {
    if (!velloc::take_varint(r_, n)) return false;
    // Memory is reserved only if the remaining bytes could hold that many items. With 10 bytes
    // left and a minimum of 2, a count of 5 reserves and a count of a million does not. A count
    // that is too large is not refused here; the caller's loop fails once the input runs out.
    if (v && n <= r_.remaining() / min_size) v->reserve(static_cast<std::size_t>(n));
    return true;
  }

  bool types(std::vector<OwnedNamedType>* v, std::size_t depth) {
    std::uint64_t n;
    if (!count(n, MIN_TYPE, v)) return false;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!type(next(v), depth)) return false;
    }
    return true;
  }

  bool fields(std::vector<OwnedNamedValue>* v, std::size_t depth) {
    std::uint64_t n;
    if (!count(n, MIN_FIELD, v)) return false;
    for (std::uint64_t i = 0; i < n; ++i) {
      OwnedNamedValue* f = next(v);
      // Name before type, as encode_fields writes them; the || stops at the first failure.
      if (!name(f ? &f->name : nullptr) || !type(f ? &f->ty : nullptr, depth)) return false;
    }
    return true;
  }

  bool variants(std::vector<OwnedNamedVariant>* v, std::size_t depth) {
    std::uint64_t n;
    // The smallest variant takes 2 bytes: the length of an empty name and a unit shape.
    if (!count(n, 2, v)) return false;
    for (std::uint64_t i = 0; i < n; ++i) {
      OwnedNamedVariant* var = next(v);
      if (!name(var ? &var->name : nullptr)) return false;
      std::uint32_t shape;
      if (!velloc::take_varint(r_, shape)) return false;
      if (shape >= velloc::VARIANT_SHAPE_COUNT) return r_.fail(Error::DeCustom);
      OwnedDataModelVariant* ty = var ? &var->ty : nullptr;
      if (ty) ty->shape = static_cast<VariantShape>(shape);
      std::vector<OwnedNamedType>* elems = ty ? &ty->elems : nullptr;
      bool ok = true;
      switch (static_cast<VariantShape>(shape)) {
        case VariantShape::Unit:
          break;
        case VariantShape::Newtype:
          // The depth is passed on unchanged because type already added one for the enum; a
          // variant is not a named type and takes up no level of its own.
          ok = type(next(elems), depth);
          break;
        case VariantShape::Tuple:
          ok = types(elems, depth);
          break;
        case VariantShape::Struct:
          ok = fields(ty ? &ty->fields : nullptr, depth);
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  velloc::Reader& r_;
};

}  // namespace

bool decode(velloc::Reader& r, OwnedNamedType& t) {
  // The decoder appends to lists, so children left from an earlier use of t would stay in front of
  // the new ones. After a failure t may hold part of a tree and should not be used.
  t = OwnedNamedType{};
  return Decoder(r).type(&t, 1);
}

bool skip(velloc::Reader& r) { return Decoder(r).type(nullptr, 1); }

// ---- debug form ----

namespace {

// Ordered by kind index, like KIND_TAGS. The fixed size makes a surplus name a compile error, but
// a missing one would just leave an empty text at the end.
constexpr std::string_view KIND_NAMES[velloc::KIND_COUNT] = {
    "Bool",        "I8",        "U8",     "I16",   "I32",        "I64",           "I128", "U16",
    "U32",         "U64",       "U128",   "Usize", "Isize",      "F32",           "F64",  "Char",
    "String",      "ByteArray", "Option", "Unit",  "UnitStruct", "NewtypeStruct", "Seq",  "Tuple",
    "TupleStruct", "Map",       "Struct", "Enum",  "Schema"};

}  // namespace

// Does no range check: k must be a real kind, which decode ensures for trees read from bytes.
std::string_view kind_name(Kind k) { return KIND_NAMES[static_cast<std::size_t>(k)]; }

namespace {

void quoted(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  // Reading as unsigned keeps bytes from 0x80 up out of the control range below, so UTF-8 text
  // passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void debug_type(std::string& out, const OwnedNamedType& t);
void debug_dm(std::string& out, const OwnedDataModelType& d);

// Here each appends to out itself and returns nothing, so nested lists are written straight into
// one string.
template <class T, class F>
void debug_list(std::string& out, const std::vector<T>& v, F each) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    each(v[i]);
  }
  out.push_back(']');
}

void debug_value(std::string& out, const OwnedNamedValue& f) {
  out += "OwnedNamedValue { name: ";
  quoted(out, f.name);
  out += ", ty: ";
  debug_type(out, f.ty);
  out += " }";
}

void debug_types(std::string& out, const std::vector<OwnedNamedType>& v) {
  debug_list(out, v, [&](const OwnedNamedType& t) { debug_type(out, t); });
}
void debug_values(std::string& out, const std::vector<OwnedNamedValue>& v) {
  debug_list(out, v, [&](const OwnedNamedValue& f) { debug_value(out, f); });
}

void debug_variant(std::string& out, const OwnedNamedVariant& v) {
  out += "OwnedNamedVariant { name: ";
  quoted(out, v.name);
  out += ", ty: ";
  switch (v.ty.shape) {
    case VariantShape::Unit:
      out += "UnitVariant";
      break;
    case VariantShape::Newtype:
      out += "NewtypeVariant(";
      debug_type(out, v.ty.child());
      out += ")";
      break;
    case VariantShape::Tuple:
      out += "TupleVariant(";
      debug_types(out, v.ty.elems);
      out += ")";
      break;
    case VariantShape::Struct:
      out += "StructVariant(";
      debug_values(out, v.ty.fields);
      out += ")";
      break;
  }
  out += " }";
}

// The kind's name comes first and is the whole text for kinds without a body, such as U32. Lists
// get brackets inside the parentheses, so a tuple reads Tuple([...]), while an option holds its
// one child directly.
void debug_dm(std::string& out, const OwnedDataModelType& d) {
  out += KIND_NAMES[static_cast<std::size_t>(d.kind)];
  switch (d.kind) {
    case Kind::Option:
    case Kind::NewtypeStruct:
    case Kind::Seq:
      out += "(";
      debug_type(out, d.child());
      out += ")";
      break;
    case Kind::Map:
      out += " { key: ";
      debug_type(out, d.key());
      out += ", val: ";
      debug_type(out, d.val());
      out += " }";
      break;
    case Kind::Tuple:
    case Kind::TupleStruct:
      out += "(";
      debug_types(out, d.children);
      out += ")";
      break;
    case Kind::Struct:
      out += "(";
      debug_values(out, d.fields);
      out += ")";
      break;
    case Kind::Enum:
      out += "(";
      debug_list(out, d.variants, [&](const OwnedNamedVariant& v) { debug_variant(out, v); });
      out += ")";
      break;
    default:
      break;
  }
}

void debug_type(std::string& out, const OwnedNamedType& t) {
  out += "OwnedNamedType { name: ";
  quoted(out, t.name);
  out += ", ty: ";
  debug_dm(out, t.ty);
  out += " }";
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  quoted(out, s);
  return out;
}

std::string debug_string(const OwnedNamedType& t) {
  std::string out;
  debug_type(out, t);
  return out;
}

std::string debug_string(const OwnedDataModelType& t) {
  std::string out;
  debug_dm(out, t);
  return out;
}

}  // namespace velloc_schema::schema::owned
