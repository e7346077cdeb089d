/*
 * Walks a schema tree and a JSON value side by side and appends the matching bytes to a vector.
 * Encoder::type picks the case by schema kind: scalars go through the velloc::Describe codecs,
 * while containers write their count or tag and recurse. The first value that does not fit ends
 * the walk, and the error is handed up through each level. Bytes written before that point stay in
 * the caller's vector, whereas to_stdvec_dyn works on a local one and drops them. The varint
 * functions at the end stand apart from this walk.
 */
#include "velloc_dyn/ser.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace velloc_dyn::ser {

using nlohmann::json;
using velloc::Kind;
using velloc::VariantShape;
using velloc_schema::schema::MAX_SCHEMA_DEPTH;
using velloc_schema::schema::owned::OwnedDataModelType;
using velloc_schema::schema::owned::OwnedNamedType;
using velloc_schema::schema::owned::OwnedNamedValue;
using velloc_schema::schema::owned::OwnedNamedVariant;

namespace {

using Result = std::expected<void, FromJsonError>;

std::unexpected<FromJsonError> mismatch() { return std::unexpected(FromJsonError::ValueMismatch); }

// An integer held in one of the two integer forms, as a signed 128-bit value (floats refused).
std::optional<velloc::i128> integer(const json& v) {
  // The unsigned test must come first, because nlohmann's is_number_integer() is also true for
  // unsigned numbers: read as int64_t, 2^64 - 1 would become -1.
  if (v.is_number_unsigned()) return static_cast<velloc::i128>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<velloc::i128>(v.get<std::int64_t>());
  return std::nullopt;
}

// Checks and writes in one pass with no rollback. type() raises the depth by one whenever it
// descends, and the container helpers receive the raised depth and pass it on unchanged.
class Encoder {
 public:
  explicit Encoder(std::vector<std::uint8_t>& out) : w_(out) {}

  Result type(const OwnedNamedType& t, const json& v, std::size_t depth) {
    // Bounds the recursion. The root counts as depth 1, so a node at MAX_SCHEMA_DEPTH is still
    // encoded and the one below it is refused before it writes anything.
    if (depth > MAX_SCHEMA_DEPTH) return std::unexpected(FromJsonError::UnsupportedSchema);
    const OwnedDataModelType& d = t.ty;
    switch (d.kind) {
      case Kind::Bool:
        if (!v.is_boolean()) return mismatch();
        w_.byte(v.get<bool>() ? 1 : 0);
        return {};
      case Kind::I8:
        return signed_int<std::int8_t>(v);
      case Kind::I16:
        return signed_int<std::int16_t>(v);
      case Kind::I32:
        return signed_int<std::int32_t>(v);
      case Kind::I64:
      case Kind::Isize:
        return signed_int<std::int64_t>(v);
      case Kind::I128:  // JSON integers reach only the 64-bit range
        return signed_int<std::int64_t, velloc::i128>(v);
      case Kind::U8:
        return unsigned_int<std::uint8_t>(v);
      case Kind::U16:
        return unsigned_int<std::uint16_t>(v);
      case Kind::U32:
        return unsigned_int<std::uint32_t>(v);
      case Kind::U64:
      case Kind::Usize:
        return unsigned_int<std::uint64_t>(v);
      case Kind::U128:
        return unsigned_int<std::uint64_t, velloc::u128>(v);
      case Kind::F32:
        // Integer forms pass as well, so a JSON 3 is written as 3.0.
        if (!v.is_number()) return mismatch();
        velloc::Describe<float>::encode(w_, static_cast<float>(v.get<double>()));
        return {};
      case Kind::F64:
        if (!v.is_number()) return mismatch();
        velloc::Describe<double>::encode(w_, v.get<double>());
        return {};
      case Kind::Char:
      case Kind::String:
        if (!v.is_string()) return mismatch();
        velloc::Describe<std::string>::encode(w_, v.get_ref<const std::string&>());
        return {};
      case Kind::ByteArray:
        return byte_array(v);
      case Kind::Option:
        // Null is tested before the child is looked at, so it takes the absent tag at the
        // outermost Option. For an Option inside an Option, null gives the single byte 0, never 1
        // followed by 0.
        if (v.is_null()) {
          w_.byte(0);
          return {};
        }
        w_.byte(1);
        return type(d.child(), v, depth + 1);
      // Takes no bytes on the wire, and the JSON value is not examined.
      case Kind::Unit:
      case Kind::UnitStruct:
        return {};
      case Kind::NewtypeStruct:
        return type(d.child(), v, depth + 1);
      case Kind::Seq:
        if (!v.is_array()) return mismatch();
        velloc::put_varint<std::uint64_t>(w_, v.size());
        for (const json& e : v) {
          if (auto r = type(d.child(), e, depth + 1); !r) return r;
        }
        return {};
      case Kind::Tuple:
      case Kind::TupleStruct:
        return tuple(d.children, v, depth + 1);
      case Kind::Map:
        return map(d, v, depth + 1);
      case Kind::Struct:
        return fields(d.fields, v, depth + 1);
      case Kind::Enum:
        return enumeration(d.variants, v, depth + 1);
      case Kind::Schema:
        return std::unexpected(FromJsonError::UnsupportedSchema);
    }
    return mismatch();
  }

 private:
  // S sets the accepted range and Wire the type that is encoded, so I128 is checked against 64
  // bits but written as 128. The comparison runs in 128 bits: 200 for an int8_t fails against 127,
  // and an unsigned 2^63 for an int64_t is refused instead of wrapping to a negative number.
  template <class S, class Wire = S>
  Result signed_int(const json& v) {
    auto n = integer(v);
    if (!n || *n < std::numeric_limits<S>::min() || *n > std::numeric_limits<S>::max()) {
      return mismatch();
    }
    velloc::Describe<Wire>::encode(w_, static_cast<Wire>(*n));
    return {};
  }

  template <class U, class Wire = U>
  Result unsigned_int(const json& v) {
    auto n = integer(v);
    if (!n || *n < 0 || *n > static_cast<velloc::i128>(std::numeric_limits<U>::max())) {
      return mismatch();
    }
    velloc::Describe<Wire>::encode(w_, static_cast<Wire>(*n));
    return {};
  }

  Result byte_array(const json& v) {
    if (!v.is_array()) return mismatch();
    velloc::put_varint<std::uint64_t>(w_, v.size());
    for (const json& e : v) {
      if (auto r = unsigned_int<std::uint8_t>(e); !r) return r;
    }
    return {};
  }

  // One element takes the bare value; otherwise an array of exactly as many entries.
  Result tuple(const std::vector<OwnedNamedType>& elems, const json& v, std::size_t depth) {
    // Must precede the array check, because the single element may itself be a Seq whose length
    // says nothing about the tuple. No count is written, since the schema fixes it; an empty tuple
    // accepts only [].
    if (elems.size() == 1) return type(elems[0], v, depth);
    if (!v.is_array() || v.size() != elems.size()) return mismatch();
    for (std::size_t i = 0; i < elems.size(); ++i) {
      if (auto r = type(elems[i], v[i], depth); !r) return r;
    }
    return {};
  }

  // The object must name every field and nothing else.
  Result fields(const std::vector<OwnedNamedValue>& fs, const json& v, std::size_t depth) {
    // Equal sizes plus a hit for each field name rule out extra keys: for fields a and b, {a, c}
    // passes the count but fails on b. Bytes follow schema order, not the object's key order.
    if (!v.is_object() || v.size() != fs.size()) return mismatch();
    for (const OwnedNamedValue& f : fs) {
      auto it = v.find(f.name);
      if (it == v.end()) return mismatch();
      if (auto r = type(f.ty, *it, depth); !r) return r;
    }
    return {};
  }

  Result map(const OwnedDataModelType& d, const json& v, std::size_t depth) {
    if (d.key().ty.kind != Kind::String) return std::unexpected(FromJsonError::UnsupportedSchema);
    if (!v.is_object()) return mismatch();
    velloc::put_varint<std::uint64_t>(w_, v.size());
    for (const auto& [k, val] : v.items()) {  // ascending key order
      velloc::Describe<std::string>::encode(w_, k);
      if (auto r = type(d.val(), val, depth); !r) return r;
    }
    return {};
  }

  Result enumeration(const std::vector<OwnedNamedVariant>& vs, const json& v, std::size_t depth) {
    // Returns vs.size() when no name matches. The position found is what goes on the wire, so
    // reordering the variants of a schema changes the bytes.
    auto find = [&](const std::string& name) -> std::size_t {
      for (std::size_t i = 0; i < vs.size(); ++i) {
        if (vs[i].name == name) return i;
      }
      return vs.size();
    };
    if (v.is_string()) {
      std::size_t i = find(v.get_ref<const std::string&>());
      if (i == vs.size() || vs[i].ty.shape != VariantShape::Unit) return mismatch();
      velloc::put_varint<std::uint32_t>(w_, static_cast<std::uint32_t>(i));
      return {};
    }
    if (!v.is_object() || v.size() != 1) return mismatch();
    auto entry = v.begin();
    std::size_t i = find(entry.key());
    if (i == vs.size()) return mismatch();
    velloc::put_varint<std::uint32_t>(w_, static_cast<std::uint32_t>(i));
    const auto& shape = vs[i].ty;
    switch (shape.shape) {
      // The object form of a unit variant gives the same bytes as the plain string; its payload is
      // not read.
      case VariantShape::Unit:
        return {};
      case VariantShape::Newtype:
        return type(shape.child(), entry.value(), depth);
      case VariantShape::Tuple:
        return tuple(shape.elems, entry.value(), depth);
      case VariantShape::Struct:
        return fields(shape.fields, entry.value(), depth);
    }
    return mismatch();
  }

  velloc::Writer w_;
};

}  // namespace

std::expected<void, FromJsonError> ser_named_type(const OwnedNamedType& schema, const json& value,
                                                  std::vector<std::uint8_t>& out) {
  Encoder e(out);
  return e.type(schema, value, 1);
}

std::expected<std::vector<std::uint8_t>, FromJsonError> to_stdvec_dyn(const OwnedNamedType& schema,
                                                                      const json& value) {
  std::vector<std::uint8_t> out;
  if (auto r = ser_named_type(schema, value, out); !r) return std::unexpected(r.error());
  return out;
}

namespace varint {

// A varint byte carries 7 bits, so 32, 64 and 128 bits need up to 5, 10 and 19 bytes, the buffer
// sizes used below. The span points into buf and is valid only as long as buf is.
template <class U, std::size_t N>
static std::span<const std::uint8_t> write(U v, std::array<std::uint8_t, N>& buf) {
  return {buf.data(), velloc::write_varint(buf.data(), v)};
}

std::span<const std::uint8_t> varint_u32(std::uint32_t v, std::array<std::uint8_t, 5>& buf) {
  return write(v, buf);
}
std::span<const std::uint8_t> varint_u64(std::uint64_t v, std::array<std::uint8_t, 10>& buf) {
  return write(v, buf);
}
std::span<const std::uint8_t> varint_u128(velloc::u128 v, std::array<std::uint8_t, 19>& buf) {
  return write(v, buf);
}

}  // namespace varint

}  // namespace velloc_dyn::ser
