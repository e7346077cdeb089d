/*
 * Turns an owned schema tree into short, source-like text. to_string starts at the root with
 * top_level set, and the members inside go through nested, which clears it, so a named struct or
 * enum in there ends the descent with its name. That keeps the text short even for deep trees.
 * Text is appended to a buffer the caller supplies, which is not cleared first.
 */
#include "velloc_schema/fmt.h"

#include <algorithm>
#include <string_view>

namespace velloc_schema::schema::fmt {

using owned::OwnedNamedType;
using owned::OwnedNamedValue;
using owned::OwnedNamedVariant;

namespace {

// Indexed by the numeric value of Kind, so the order must follow the enum from Bool to String; a
// kind past the end falls through to the switch in fmt_owned_nt_to_buf.
constexpr std::string_view SCALAR_TEXT[] = {"bool",  "i8",  "u8",  "i16",  "i32",   "i64",
                                            "i128",  "u16", "u32", "u64",  "u128",  "usize",
                                            "isize", "f32", "f64", "char", "String"};

// Member texts are built first and then joined, so each part is a text of its own.
template <class T, class F>
void join(std::string& buf, const std::vector<T>& items, F text_of) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) buf += ", ";
    buf += text_of(items[i]);
  }
}

std::string nested(const OwnedNamedType& t) {
  std::string s;
  fmt_owned_nt_to_buf(t, s, false);
  return s;
}

std::string field_text(const OwnedNamedValue& f) { return f.name + ": " + nested(f.ty); }

// A unit variant is its bare name. The struct form closes with "}" directly after the last field,
// unlike a top-level struct, which puts a blank before it.
std::string variant_text(const OwnedNamedVariant& v) {
  std::string s = v.name;
  switch (v.ty.shape) {
    case VariantShape::Unit:
      break;
    case VariantShape::Newtype:
      s += "(" + nested(v.ty.child()) + ")";
      break;
    case VariantShape::Tuple:
      s += "(";
      join(s, v.ty.elems, nested);
      s += ")";
      break;
    case VariantShape::Struct:
      s += "{ ";
      join(s, v.ty.fields, field_text);
      s += "}";
      break;
  }
  return s;
}

// Elements that are all equal, names included, print as an array: three u32 give "[u32; 3]", and a
// single one gives "[u32; 1]". A mix such as u32 and bool gives "(u32, bool)". The empty case
// comes first because front() needs an element.
void tuple_text(const std::vector<OwnedNamedType>& elems, std::string& buf) {
  if (elems.empty()) {
    buf += "()";
  } else if (std::all_of(elems.begin(), elems.end(),
                         [&](const OwnedNamedType& e) { return e == elems.front(); })) {
    buf += "[" + elems.front().name + "; " + std::to_string(elems.size()) + "]";
  } else {
    buf += "(";
    join(buf, elems, nested);
    buf += ")";
  }
}

}  // namespace

void fmt_owned_nt_to_buf(const OwnedNamedType& t, std::string& buf, bool top_level) {
  const auto& d = t.ty;
  auto k = static_cast<std::size_t>(d.kind);
  if (k < std::size(SCALAR_TEXT)) {
    buf += SCALAR_TEXT[k];
    return;
  }
  switch (d.kind) {
    case Kind::ByteArray:
      buf += "[u8]";
      return;
    case Kind::Unit:
      buf += "()";
      return;
    case Kind::Schema:
      buf += "Schema";
      return;
    case Kind::Option:
      buf += "Option<";
      fmt_owned_nt_to_buf(d.child(), buf, false);
      buf += ">";
      return;
    case Kind::Seq:
      // Sequences and maps show the stored names of their children, not texts built from them, so
      // the descent ends here.
      buf += "[" + d.child().name + "]";
      return;
    case Kind::Map:
      buf += "Map<" + d.key().name + ", " + d.val().name + ">";
      return;
    case Kind::Tuple:
      tuple_text(d.children, buf);
      return;
    default:
      break;
  }
  // The named kinds: spelled out at the top level, only named inside.
  if (!top_level) {
    buf += t.name;
    return;
  }
  switch (d.kind) {
    case Kind::UnitStruct:
      buf += "struct " + t.name;
      break;
    case Kind::NewtypeStruct:
      buf += "struct " + t.name + "(" + nested(d.child()) + ")";
      break;
    case Kind::TupleStruct:
      buf += "struct " + t.name + "(";
      join(buf, d.children, nested);
      buf += ")";
      break;
    case Kind::Struct:
      buf += "struct " + t.name + " { ";
      join(buf, d.fields, field_text);
      buf += " }";
      break;
    case Kind::Enum:
      buf += "enum " + t.name + " { ";
      join(buf, d.variants, variant_text);
      buf += " }";
      break;
    default:
      break;
  }
}

}  // namespace velloc_schema::schema::fmt

namespace velloc_schema::schema::owned {

std::string to_string(const OwnedNamedType& t) {
  std::string s;
  fmt::fmt_owned_nt_to_buf(t, s, true);
  return s;
}

}  // namespace velloc_schema::schema::owned
