/*
 * Walks a schema tree and the input bytes together and builds the matching JSON value. One Decoder
 * serves one message: type() switches on the schema node's kind, and the container methods call
 * back into it for their children, all advancing the same reader. The first error ends the walk
 * and is passed up unchanged. Two limits bound the work, the schema depth and the count of values
 * that cost no input. The varint functions at the end use the same reader without a schema.
 */
#include "velloc_dyn/de.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

namespace velloc_dyn::de {

using nlohmann::json;
using velloc::Kind;
using velloc::VariantShape;
using velloc_schema::schema::MAX_SCHEMA_DEPTH;
using velloc_schema::schema::owned::OwnedDataModelType;
using velloc_schema::schema::owned::OwnedNamedType;
using velloc_schema::schema::owned::OwnedNamedValue;
using velloc_schema::schema::owned::OwnedNamedVariant;

namespace {

using Result = std::expected<json, ToJsonError>;

std::unexpected<ToJsonError> fail(ToJsonError e) { return std::unexpected(e); }

// Only running out of input keeps its own code; every other read error becomes Malformed.
ToJsonError map_error(velloc::error::Error e) {
  return e == velloc::error::Error::DeserializeUnexpectedEnd ? ToJsonError::UnexpectedEnd
                                                             : ToJsonError::Malformed;
}

// Non-negative values become unsigned JSON numbers and negative ones signed, whatever the schema's
// signedness. The caller must have limited v to what 64 bits hold, as the casts would cut off the
// rest.
json integer(velloc::i128 v) {
  if (v >= 0) return json(static_cast<std::uint64_t>(v));
  return json(static_cast<std::int64_t>(v));
}

// Good for one pass over one input: the reader's position and the free-value count carry on from
// value to value and are not reset.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> in) : r_(in), start_(in.data()) {}

  // Decodes one value of type t. The depth is that of t itself, 1 at the root, and the container
  // helpers are given the depth of their children, already raised by one. The check comes before
  // any byte is read, so a schema that is too deep is refused without further recursion.
  Result type(const OwnedNamedType& t, std::size_t depth) {
    if (depth > MAX_SCHEMA_DEPTH) return fail(ToJsonError::Unrepresentable);
    const OwnedDataModelType& d = t.ty;
    switch (d.kind) {
      case Kind::Bool:
        return scalar<bool>();
      case Kind::I8:
        return signed_int<std::int8_t>();
      case Kind::I16:
        return signed_int<std::int16_t>();
      case Kind::I32:
        return signed_int<std::int32_t>();
      case Kind::I64:
      case Kind::Isize:
        return signed_int<std::int64_t>();
      case Kind::I128: {
        auto v = signed_wide();
        if (!v) return fail(v.error());
        return integer(*v);
      }
      case Kind::U8:
        return unsigned_int<std::uint8_t>();
      case Kind::U16:
        return unsigned_int<std::uint16_t>();
      case Kind::U32:
        return unsigned_int<std::uint32_t>();
      case Kind::U64:
      case Kind::Usize:
        return unsigned_int<std::uint64_t>();
      case Kind::U128: {
        velloc::u128 v;
        if (!velloc::take_varint(r_, v)) return fail(map_error(r_.err));
        // Values up to 2^64 - 1 fit an unsigned JSON number; larger ones are refused, not rounded.
        if (v > std::numeric_limits<std::uint64_t>::max()) {
          return fail(ToJsonError::Unrepresentable);
        }
        return json(static_cast<std::uint64_t>(v));
      }
      case Kind::F32:
        return finite<float>();
      case Kind::F64:
        return finite<double>();
      case Kind::String:
        return scalar<std::string>();
      case Kind::ByteArray:
        return byte_array();
      // An absent value is null and a present one is the bare inner value, so for an optional unit
      // the tags 0 and 1 give the same JSON. The tag is a byte of input, so the absent case is not
      // charged to the free-value budget.
      case Kind::Option: {
        std::uint8_t tag;
        if (!r_.take(tag)) return fail(ToJsonError::UnexpectedEnd);
        if (tag == 0) return json(nullptr);
        if (tag != 1) return fail(ToJsonError::Malformed);
        return type(d.child(), depth + 1);
      }
      // Nothing is read here, so the budget is what stops a long sequence of these.
      case Kind::Unit:
      case Kind::UnitStruct:
        if (!spend_free()) return fail(ToJsonError::Unrepresentable);
        return json(nullptr);
      case Kind::NewtypeStruct:
        // A newtype leaves no trace in the JSON, but it still uses up one level of depth.
        return type(d.child(), depth + 1);
      case Kind::Seq:
        return seq(d.child(), depth + 1);
      case Kind::Tuple:
      case Kind::TupleStruct:
        return tuple(d.children, depth + 1);
      case Kind::Map:
        return map(d, depth + 1);
      case Kind::Struct:
        return fields(d.fields, depth + 1);
      case Kind::Enum:
        return enumeration(d.variants, depth + 1);
      // These kinds are refused by schema alone, without looking at the input.
      case Kind::Char:
      case Kind::Schema:
        return fail(ToJsonError::Unrepresentable);
    }
    // Reached only when kind holds a number outside the enum.
    return fail(ToJsonError::Malformed);
  }

  // The unread input after type() has succeeded; it points into the caller's bytes.
  std::span<const std::uint8_t> rest() const { return {r_.pos, r_.end}; }

 private:
  // A leaf that took no bytes; false once the budget is spent.
  bool spend_free() {
    // Bytes read so far raise the limit. After a 10-byte count the limit is 65536 + 10, so the
    // 65547th unit in a row is the first refused.
    return ++free_values_ <= MAX_FREE_VALUES + static_cast<std::uint64_t>(r_.pos - start_);
  }

  template <class T>
  Result scalar() {
    T v;
    if (!velloc::Describe<T>::decode(r_, v)) return fail(map_error(r_.err));
    return json(std::move(v));
  }

  // Goes through integer(), so an I32 of 1 comes out unsigned and -1 signed.
  template <class S>
  Result signed_int() {
    S v;
    if (!velloc::Describe<S>::decode(r_, v)) return fail(map_error(r_.err));
    return integer(v);
  }

  template <class U>
  Result unsigned_int() {
    U v;
    if (!velloc::Describe<U>::decode(r_, v)) return fail(map_error(r_.err));
    return json(static_cast<std::uint64_t>(v));
  }

  // Accepts just the int64 range, so an I128 of 2^63 is refused although a U128 of the same value
  // is not. This is also what makes the casts in integer() lossless.
  std::expected<velloc::i128, ToJsonError> signed_wide() {
    velloc::i128 v;
    if (!velloc::Describe<velloc::i128>::decode(r_, v)) return fail(map_error(r_.err));
    if (v < std::numeric_limits<std::int64_t>::min() ||
        v > std::numeric_limits<std::int64_t>::max()) {
      return fail(ToJsonError::Unrepresentable);
    }
    return v;
  }

  // JSON has no form for NaN or infinity, so they are refused. A float is widened exactly, which
  // makes 0.1f appear as 0.10000000149011612.
  template <class F>
  Result finite() {
    F v;
    if (!velloc::Describe<F>::decode(r_, v)) return fail(map_error(r_.err));
    if (!std::isfinite(v)) return fail(ToJsonError::Malformed);
    return json(static_cast<double>(v));
  }

  Result byte_array() {
    std::size_t n;
    const std::uint8_t* p = velloc::detail::take_len_prefixed(r_, n);
    if (!p) return fail(map_error(r_.err));
    json arr = json::array();
    // The n bytes are already known to be present, so this reservation is bounded by the input
    // size.
    arr.get_ref<json::array_t&>().reserve(n);
    for (std::size_t i = 0; i < n; ++i) arr.push_back(static_cast<std::uint64_t>(p[i]));
    return arr;
  }

  // The declared count is not trusted for a reservation: it may be 2^40 with two bytes left. The
  // array grows only as elements decode, and the loop ends early when the input or the free-value
  // budget runs out.
  Result seq(const OwnedNamedType& elem, std::size_t depth) {
    std::uint64_t n;
    if (!velloc::take_varint(r_, n)) return fail(map_error(r_.err));
    json arr = json::array();
    auto& items = arr.get_ref<json::array_t&>();
    for (std::uint64_t i = 0; i < n; ++i) {
      auto e = type(elem, depth);
      if (!e) return e;
      items.push_back(std::move(*e));
    }
    return arr;
  }

  // A tuple of one is written as its bare element, so a single U8 of 7 gives 7 and not [7]. An
  // empty tuple is null and is charged as a free value. Longer tuples are arrays in schema order.
  Result tuple(const std::vector<OwnedNamedType>& elems, std::size_t depth) {
    if (elems.size() == 1) return type(elems[0], depth);
    if (elems.empty()) {
      if (!spend_free()) return fail(ToJsonError::Unrepresentable);
      return json(nullptr);
    }
    json arr = json::array();
    for (const OwnedNamedType& t : elems) {
      auto e = type(t, depth);
      if (!e) return e;
      arr.push_back(std::move(*e));
    }
    return arr;
  }

  // A repeated field name keeps the last value.
  Result fields(const std::vector<OwnedNamedValue>& fs, std::size_t depth) {
    // Only an empty struct is charged here; the fields of any other account for themselves.
    if (fs.empty() && !spend_free()) return fail(ToJsonError::Unrepresentable);
    json obj = json::object();
    for (const OwnedNamedValue& f : fs) {
      auto e = type(f.ty, depth);
      if (!e) return e;
      obj[f.name] = std::move(*e);
    }
    return obj;
  }

  Result map(const OwnedDataModelType& d, std::size_t depth) {
    // The key type must be String directly, since a newtype around one has another kind. The test
    // comes before the count is read, so even an empty map of another key type is refused.
    if (d.key().ty.kind != Kind::String) return fail(ToJsonError::Unrepresentable);
    std::uint64_t n;
    if (!velloc::take_varint(r_, n)) return fail(map_error(r_.err));
    json obj = json::object();
    // Each entry reads at least the key's length byte, so an inflated count runs into the end of
    // the input.
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string k;
      if (!velloc::Describe<std::string>::decode(r_, k)) return fail(map_error(r_.err));
      auto v = type(d.val(), depth);
      if (!v) return v;
      obj[std::move(k)] = std::move(*v);  // a repeated key keeps the last value
    }
    return obj;
  }

  // Reads the variant's index in the schema. A unit variant becomes its name as a string; the
  // others become an object with the name as its one key and the payload as its value.
  Result enumeration(const std::vector<OwnedNamedVariant>& vs, std::size_t depth) {
    std::uint64_t idx;
    if (!velloc::take_varint(r_, idx)) return fail(map_error(r_.err));
    // Compared at full 64-bit width before it is used as an index.
    if (idx >= vs.size()) return fail(ToJsonError::Malformed);
    const OwnedNamedVariant& v = vs[idx];
    Result payload;
    switch (v.ty.shape) {
      case VariantShape::Unit:
        return json(v.name);
      case VariantShape::Newtype:
        payload = type(v.ty.child(), depth);
        break;
      case VariantShape::Tuple:
        payload = tuple(v.ty.elems, depth);
        break;
      case VariantShape::Struct:
        payload = fields(v.ty.fields, depth);
        break;
    }
    if (!payload) return payload;
    json obj = json::object();
    obj[v.name] = std::move(*payload);
    return obj;
  }

  velloc::Reader r_;
  // The reader keeps only its position and end, so the start is held here to tell how many bytes
  // were read.
  const std::uint8_t* start_;
  std::uint64_t free_values_ = 0;
};

}  // namespace

// On success the returned span still points into the input, which must outlive it; the JSON holds
// its own data.
std::expected<Decoded, ToJsonError> de_named_type(const OwnedNamedType& schema,
                                                  std::span<const std::uint8_t> in) {
  Decoder d(in);
  auto v = d.type(schema, 1);
  if (!v) return std::unexpected(v.error());
  return Decoded{std::move(*v), d.rest()};
}

namespace varint {

// Works on a reader of its own and moves in only on success, so a failed call leaves the caller's
// span where it was.
template <class U>
static std::expected<U, ToJsonError> take(std::span<const std::uint8_t>& in) {
  velloc::Reader r(in);
  U v;
  if (!velloc::take_varint(r, v)) return std::unexpected(map_error(r.err));
  in = std::span<const std::uint8_t>(r.pos, r.end);
  return v;
}

std::expected<std::uint64_t, ToJsonError> try_take_varint_u64(std::span<const std::uint8_t>& in) {
  return take<std::uint64_t>(in);
}
std::expected<velloc::u128, ToJsonError> try_take_varint_u128(std::span<const std::uint8_t>& in) {
  return take<velloc::u128>(in);
}

}  // namespace varint

}  // namespace velloc_dyn::de
