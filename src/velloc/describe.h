#pragma once
// How a C++ type maps onto the data model. Every wire type has one specialisation of
// velloc::Describe<T>; the codec (encode/decode) and the static schema tree (velloc_schema) both
// follow from it, so a record's bytes and its key can never disagree.
//
// Built-in mappings (C++ type -> kind, schema name):
//   bool -> Bool "bool"; std::int8_t/uint8_t -> I8/U8; std::int16_t..std::int64_t, velloc::i128
//   -> I16..I128; std::uint16_t..std::uint64_t, velloc::u128 -> U16..U128; velloc::Usize,
//   velloc::Isize -> Usize, Isize; float, double -> F32, F64; char32_t -> Char; std::string ->
//   String; velloc::ByteArray -> ByteArray; std::optional<T> -> Option "Option<T>";
//   velloc::Unit -> Unit "()"; std::vector<T> -> Seq "Vec<T>" (a vector of bytes is a Seq of u8);
//   std::unordered_map<K, V> -> Map "HashMap<K, V>"; std::map<K, V> -> Map "BTreeMap<K, V>";
//   std::tuple<...> -> Tuple "(A, B,)"; std::array<T, N> -> Tuple "[T; N]".
//
// Records describe themselves with the combinators at the end of this file:
//   struct Point { std::uint32_t x; std::uint32_t y; };
//   template <> struct velloc::Describe<Point>
//       : velloc::Struct<"Point", velloc::field<"x", &Point::x>, velloc::field<"y", &Point::y>> {};

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "velloc/kind.h"
#include "velloc/wire.h"

namespace velloc {

static_assert(std::endian::native == std::endian::little, "floats are copied as little-endian");

// A string literal usable as a template argument.
template <std::size_t N>
struct FixedString {
  char data[N]{};
  constexpr FixedString(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) data[i] = s[i];
  }
  constexpr std::string_view view() const { return {data, N - 1}; }
};

template <class... Ts>
struct type_list {
  static constexpr std::size_t size = sizeof...(Ts);
};

// Data-model kinds that C++ would otherwise fold into another type.
struct Unit {
  friend constexpr bool operator==(Unit, Unit) = default;
  friend constexpr auto operator<=>(Unit, Unit) = default;
};
struct Usize {
  std::uint64_t value = 0;
  friend constexpr bool operator==(Usize, Usize) = default;
  friend constexpr auto operator<=>(Usize, Usize) = default;
};
struct Isize {
  std::int64_t value = 0;
  friend constexpr bool operator==(Isize, Isize) = default;
  friend constexpr auto operator<=>(Isize, Isize) = default;
};
// A byte string of the ByteArray kind (a std::vector<std::uint8_t> is a Seq of u8: same bytes,
// different schema).
struct ByteArray {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ByteArray&, const ByteArray&) = default;
};

template <class T>
struct Describe;

template <class T>
concept Described = requires {
  Describe<T>::kind;
};

// Decoding bounds. A sequence reserves at most this many bytes up front, and never more elements
// than the unread input could hold; a sequence or map whose elements take no bytes at all may
// hold at most MAX_EMPTY_ELEMENTS of them (DeCustom beyond), so a few bytes cannot demand
// gigabytes.
inline constexpr std::size_t RESERVE_CAP_BYTES = std::size_t{1} << 20;
inline constexpr std::uint64_t MAX_EMPTY_ELEMENTS = std::uint64_t{1} << 20;

namespace detail {

template <Kind K, FixedString Name, std::size_t Min>
struct Leaf {
  static constexpr Kind kind = K;
  static constexpr std::string_view name = Name.view();
  // Fewest bytes a value of this type takes on the wire.
  static constexpr std::size_t min_size = Min;
};

template <class T, class U, Kind K, FixedString Name>
struct VarUnsigned : Leaf<K, Name, 1> {
  static void encode(Writer& w, T v) { put_varint<U>(w, static_cast<U>(v)); }
  static bool decode(Reader& r, T& v) {
    U u;
    if (!take_varint(r, u)) return false;
    v = static_cast<T>(u);
    return true;
  }
};

template <class T, Kind K, FixedString Name>
struct VarSigned : Leaf<K, Name, 1> {
  using U = typename flip_sign<T>::type;
  static void encode(Writer& w, T v) { put_varint<U>(w, zigzag_encode(v)); }
  static bool decode(Reader& r, T& v) {
    U u;
    if (!take_varint(r, u)) return false;
    v = zigzag_decode(u);
    return true;
  }
};

template <class T, class Bits, Kind K, FixedString Name>
struct Float : Leaf<K, Name, sizeof(T)> {
  static void encode(Writer& w, T v) {
    Bits b = std::bit_cast<Bits>(v);
    w.bytes(&b, sizeof b);
  }
  static bool decode(Reader& r, T& v) {
    const std::uint8_t* p = r.take_n(sizeof(T));
    if (!p) return false;
    Bits b;
    std::memcpy(&b, p, sizeof b);
    v = std::bit_cast<T>(b);
    return true;
  }
};

// A length-prefixed run of bytes: the length, checked against the unread input.
inline const std::uint8_t* take_len_prefixed(Reader& r, std::size_t& n) {
  std::uint64_t len;
  if (!take_varint(r, len)) return nullptr;
  if (len > r.remaining()) {
    r.fail(error::Error::DeserializeUnexpectedEnd);
    return nullptr;
  }
  n = static_cast<std::size_t>(len);
  return r.take_n(n);
}

inline void put_len_prefixed(Writer& w, const void* data, std::size_t n) {
  std::uint8_t* p = w.reserve(VarintLimits<std::uint64_t>::MAX_BYTES + n);
  std::size_t k = write_varint<std::uint64_t>(p, n);
  if (n) std::memcpy(p + k, data, n);
  w.advance(k + n);
}

// Element count of a sequence or map, with the rules that keep hostile counts from costing
// memory. Returns how many elements may be reserved up front.
template <class Elem, std::size_t ElemMin>
inline bool take_count(Reader& r, std::uint64_t& n, std::size_t& reserve) {
  if (!take_varint(r, n)) return false;
  if constexpr (ElemMin == 0) {
    if (n > MAX_EMPTY_ELEMENTS) return r.fail(error::Error::DeCustom);
    reserve = 0;
  } else {
    std::uint64_t fit = r.remaining() / ElemMin;
    std::uint64_t cap = RESERVE_CAP_BYTES / sizeof(Elem);
    reserve = n <= fit ? static_cast<std::size_t>(std::min<std::uint64_t>(n, cap)) : 0;
  }
  return true;
}

template <std::size_t N>
constexpr std::string_view tuple_name() {
  constexpr std::array<std::string_view, 13> NAMES{"()",
                                                   "(A,)",
                                                   "(A, B,)",
                                                   "(A, B, C,)",
                                                   "(A, B, C, D,)",
                                                   "(A, B, C, D, E,)",
                                                   "(A, B, C, D, E, F,)",
                                                   "(A, B, C, D, E, F, G,)",
                                                   "(A, B, C, D, E, F, G, H,)",
                                                   "(A, B, C, D, E, F, G, H, I,)",
                                                   "(A, B, C, D, E, F, G, H, I, J,)",
                                                   "(A, B, C, D, E, F, G, H, I, J, K,)",
                                                   "(A, B, C, D, E, F, G, H, I, J, K, L,)"};
  static_assert(N < NAMES.size(), "tuples of up to 12 elements");
  return NAMES[N];
}

template <class T, std::size_t N, class = std::make_index_sequence<N>>
struct repeat;
template <class T, std::size_t N, std::size_t... I>
struct repeat<T, N, std::index_sequence<I...>> {
  template <std::size_t>
  using same = T;
  using type = type_list<same<I>...>;
};

template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using owner = C;
  using type = T;
};

}  // namespace detail

// ---- scalars ----

template <>
struct Describe<bool> : detail::Leaf<Kind::Bool, "bool", 1> {
  static void encode(Writer& w, bool v) { w.byte(v ? 1 : 0); }
  static bool decode(Reader& r, bool& v) {
    std::uint8_t b;
    if (!r.take(b)) return false;
    if (b > 1) return r.fail(error::Error::DeserializeBadBool);
    v = b == 1;
    return true;
  }
};
template <>
struct Describe<std::int8_t> : detail::Leaf<Kind::I8, "i8", 1> {
  static void encode(Writer& w, std::int8_t v) { w.byte(static_cast<std::uint8_t>(v)); }
  static bool decode(Reader& r, std::int8_t& v) {
    std::uint8_t b;
    if (!r.take(b)) return false;
    v = static_cast<std::int8_t>(b);
    return true;
  }
};
template <>
struct Describe<std::uint8_t> : detail::Leaf<Kind::U8, "u8", 1> {
  static void encode(Writer& w, std::uint8_t v) { w.byte(v); }
  static bool decode(Reader& r, std::uint8_t& v) { return r.take(v); }
};
template <>
struct Describe<std::int16_t> : detail::VarSigned<std::int16_t, Kind::I16, "i16"> {};
template <>
struct Describe<std::int32_t> : detail::VarSigned<std::int32_t, Kind::I32, "i32"> {};
template <>
struct Describe<std::int64_t> : detail::VarSigned<std::int64_t, Kind::I64, "i64"> {};
template <>
struct Describe<i128> : detail::VarSigned<i128, Kind::I128, "i128"> {};
template <>
struct Describe<std::uint16_t>
    : detail::VarUnsigned<std::uint16_t, std::uint16_t, Kind::U16, "u16"> {};
template <>
struct Describe<std::uint32_t>
    : detail::VarUnsigned<std::uint32_t, std::uint32_t, Kind::U32, "u32"> {};
template <>
struct Describe<std::uint64_t>
    : detail::VarUnsigned<std::uint64_t, std::uint64_t, Kind::U64, "u64"> {};
template <>
struct Describe<u128> : detail::VarUnsigned<u128, u128, Kind::U128, "u128"> {};
template <>
struct Describe<Usize> : detail::Leaf<Kind::Usize, "usize", 1> {
  static void encode(Writer& w, Usize v) { put_varint<std::uint64_t>(w, v.value); }
  static bool decode(Reader& r, Usize& v) { return take_varint(r, v.value); }
};
template <>
struct Describe<Isize> : detail::Leaf<Kind::Isize, "isize", 1> {
  static void encode(Writer& w, Isize v) { Describe<std::int64_t>::encode(w, v.value); }
  static bool decode(Reader& r, Isize& v) { return Describe<std::int64_t>::decode(r, v.value); }
};
template <>
struct Describe<float> : detail::Float<float, std::uint32_t, Kind::F32, "f32"> {};
template <>
struct Describe<double> : detail::Float<double, std::uint64_t, Kind::F64, "f64"> {};

template <>
struct Describe<char32_t> : detail::Leaf<Kind::Char, "char", 2> {
  static void encode(Writer& w, char32_t c) {
    std::uint8_t buf[4];
    std::size_t n = utf8_encode(c, buf);
    detail::put_len_prefixed(w, buf, n);
  }
  // Exactly one character in UTF-8.
  static bool decode(Reader& r, char32_t& c);
};

template <>
struct Describe<std::string> : detail::Leaf<Kind::String, "String", 1> {
  static void encode(Writer& w, const std::string& s) {
    detail::put_len_prefixed(w, s.data(), s.size());
  }
  static bool decode(Reader& r, std::string& s) {
    std::string_view v;
    if (!take(r, v)) return false;
    s.assign(v);
    return true;
  }
  // The string in place, with every check decode makes: for readers that only pass over it.
  static bool take(Reader& r, std::string_view& s) {
    std::size_t n;
    const std::uint8_t* p = detail::take_len_prefixed(r, n);
    if (!p) return false;
    if (!valid_utf8(p, n)) return r.fail(error::Error::DeserializeBadUtf8);
    s = std::string_view(reinterpret_cast<const char*>(p), n);
    return true;
  }
};

template <>
struct Describe<ByteArray> : detail::Leaf<Kind::ByteArray, "ByteArray", 1> {
  static void encode(Writer& w, const ByteArray& b) {
    detail::put_len_prefixed(w, b.bytes.data(), b.bytes.size());
  }
  static bool decode(Reader& r, ByteArray& b) {
    std::size_t n;
    const std::uint8_t* p = detail::take_len_prefixed(r, n);
    if (!p) return false;
    b.bytes.assign(p, p + n);
    return true;
  }
};

template <>
struct Describe<Unit> : detail::Leaf<Kind::Unit, "()", 0> {
  static void encode(Writer&, Unit) {}
  static bool decode(Reader&, Unit&) { return true; }
};

// ---- containers ----

template <Described T>
struct Describe<std::optional<T>> : detail::Leaf<Kind::Option, "Option<T>", 1> {
  using child = T;
  static void encode(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.byte(0);
      return;
    }
    w.byte(1);
    Describe<T>::encode(w, *v);
  }
  static bool decode(Reader& r, std::optional<T>& v) {
    std::uint8_t tag;
    if (!r.take(tag)) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if (tag != 1) return r.fail(error::Error::DeserializeBadOption);
    return Describe<T>::decode(r, v.emplace());
  }
};

template <Described T>
struct Describe<std::vector<T>> : detail::Leaf<Kind::Seq, "Vec<T>", 1> {
  using child = T;
  static void encode(Writer& w, const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      detail::put_len_prefixed(w, v.data(), v.size());
    } else {
      w.reserve(VarintLimits<std::uint64_t>::MAX_BYTES + v.size() * Describe<T>::min_size);
      put_varint<std::uint64_t>(w, v.size());
      for (const T& e : v) Describe<T>::encode(w, e);
    }
  }
  static bool decode(Reader& r, std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      std::size_t n;
      const std::uint8_t* p = detail::take_len_prefixed(r, n);
      if (!p) return false;
      v.assign(p, p + n);
      return true;
    } else {
      std::uint64_t n;
      std::size_t reserve;
      if (!detail::take_count<T, Describe<T>::min_size>(r, n, reserve)) return false;
      v.clear();
      if constexpr (!std::is_same_v<T, bool>) {
        if (reserve == n) {  // the input can hold them all: decode in place
          v.resize(reserve);
          for (T& e : v) {
            if (!Describe<T>::decode(r, e)) return false;
          }
          return true;
        }
      }
      v.reserve(reserve);
      for (std::uint64_t i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<T, bool>) {  // std::vector<bool> hands out proxies
          bool b;
          if (!Describe<bool>::decode(r, b)) return false;
          v.push_back(b);
        } else {
          if (!Describe<T>::decode(r, v.emplace_back())) return false;
        }
      }
      return true;
    }
  }
};

namespace detail {
template <class M, FixedString Name>
struct MapDescribe : Leaf<Kind::Map, Name, 1> {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  using key = K;
  using val = V;
  static void encode(Writer& w, const M& m) {
    put_varint<std::uint64_t>(w, m.size());
    for (const auto& [k, v] : m) {
      Describe<K>::encode(w, k);
      Describe<V>::encode(w, v);
    }
  }
  // A repeated key keeps the last value.
  static bool decode(Reader& r, M& m) {
    std::uint64_t n;
    std::size_t reserve;
    if (!take_count<std::pair<K, V>, Describe<K>::min_size + Describe<V>::min_size>(r, n,
                                                                                    reserve)) {
      return false;
    }
    m.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
      K k{};
      V v{};
      if (!Describe<K>::decode(r, k) || !Describe<V>::decode(r, v)) return false;
      m.insert_or_assign(std::move(k), std::move(v));
    }
    return true;
  }
};
}  // namespace detail

template <Described K, Described V>
struct Describe<std::unordered_map<K, V>>
    : detail::MapDescribe<std::unordered_map<K, V>, "HashMap<K, V>"> {};
template <Described K, Described V>
struct Describe<std::map<K, V>> : detail::MapDescribe<std::map<K, V>, "BTreeMap<K, V>"> {};

template <Described... Ts>
struct Describe<std::tuple<Ts...>> {
  static constexpr Kind kind = Kind::Tuple;
  static constexpr std::string_view name = detail::tuple_name<sizeof...(Ts)>();
  static constexpr std::size_t min_size = (Describe<Ts>::min_size + ... + 0);
  using elems = type_list<Ts...>;
  static void encode(Writer& w, const std::tuple<Ts...>& t) {
    std::apply([&](const Ts&... e) { (Describe<Ts>::encode(w, e), ...); }, t);
  }
  static bool decode(Reader& r, std::tuple<Ts...>& t) {
    return std::apply([&](Ts&... e) { return (Describe<Ts>::decode(r, e) && ...); }, t);
  }
};

template <Described T, std::size_t N>
struct Describe<std::array<T, N>> {
  static constexpr Kind kind = Kind::Tuple;
  static constexpr std::string_view name = "[T; N]";
  static constexpr std::size_t min_size = N * Describe<T>::min_size;
  using elems = typename detail::repeat<T, N>::type;
  static void encode(Writer& w, const std::array<T, N>& a) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      w.bytes(a.data(), N);
    } else {
      for (const T& e : a) Describe<T>::encode(w, e);
    }
  }
  static bool decode(Reader& r, std::array<T, N>& a) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      const std::uint8_t* p = r.take_n(N);
      if (!p) return false;
      std::memcpy(a.data(), p, N);
      return true;
    } else {
      for (T& e : a) {
        if (!Describe<T>::decode(r, e)) return false;
      }
      return true;
    }
  }
};

// ---- record combinators ----

// One named field of a struct (or of a struct variant's payload type).
template <FixedString Name, auto Member>
struct field {
  static constexpr std::string_view name = Name.view();
  static constexpr auto member = Member;
  using type = typename detail::member_traits<decltype(Member)>::type;
};

// A struct: the fields back to back in the listed order.
template <FixedString Name, class... Fields>
struct Struct {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = Name.view();
  static constexpr std::size_t min_size = (Describe<typename Fields::type>::min_size + ... + 0);
  using fields = type_list<Fields...>;
  template <class T>
  static void encode(Writer& w, const T& v) {
    (Describe<typename Fields::type>::encode(w, v.*Fields::member), ...);
  }
  template <class T>
  static bool decode(Reader& r, T& v) {
    return (Describe<typename Fields::type>::decode(r, v.*Fields::member) && ...);
  }
};

// A tuple struct: unnamed fields back to back. One field makes a newtype; use Newtype for it.
template <FixedString Name, auto... Members>
struct TupleStruct {
  static_assert(sizeof...(Members) != 1, "a tuple struct of one field is a Newtype");
  static constexpr Kind kind = Kind::TupleStruct;
  static constexpr std::string_view name = Name.view();
  using elems = type_list<typename detail::member_traits<decltype(Members)>::type...>;
  static constexpr std::size_t min_size =
      (Describe<typename detail::member_traits<decltype(Members)>::type>::min_size + ... + 0);
  template <class T>
  static void encode(Writer& w, const T& v) {
    (Describe<typename detail::member_traits<decltype(Members)>::type>::encode(w, v.*Members), ...);
  }
  template <class T>
  static bool decode(Reader& r, T& v) {
    return (
        Describe<typename detail::member_traits<decltype(Members)>::type>::decode(r, v.*Members) &&
        ...);
  }
};

// A named wrapper of one value: the value's bytes alone.
template <FixedString Name, auto Member>
struct Newtype {
  static constexpr Kind kind = Kind::NewtypeStruct;
  static constexpr std::string_view name = Name.view();
  using child = typename detail::member_traits<decltype(Member)>::type;
  static constexpr std::size_t min_size = Describe<child>::min_size;
  template <class T>
  static void encode(Writer& w, const T& v) {
    Describe<child>::encode(w, v.*Member);
  }
  template <class T>
  static bool decode(Reader& r, T& v) {
    return Describe<child>::decode(r, v.*Member);
  }
};

// A named struct without fields: no bytes.
template <FixedString Name>
struct UnitStruct {
  static constexpr Kind kind = Kind::UnitStruct;
  static constexpr std::string_view name = Name.view();
  static constexpr std::size_t min_size = 0;
  template <class T>
  static void encode(Writer&, const T&) {}
  template <class T>
  static bool decode(Reader&, T&) {
    return true;
  }
};

// Enum variants. T is the variant's alternative in the enum's std::variant: any empty type for a
// unit variant, the held value for a newtype variant, a type described as a TupleStruct (or a
// std::tuple) for a tuple variant, and a type described as a Struct for a struct variant.
template <FixedString Name, class T, VariantShape S>
struct variant_desc {
  static constexpr std::string_view name = Name.view();
  static constexpr VariantShape shape = S;
  using type = T;
};
template <FixedString Name, class T>
using unit_variant = variant_desc<Name, T, VariantShape::Unit>;
template <FixedString Name, Described T>
using newtype_variant = variant_desc<Name, T, VariantShape::Newtype>;
template <FixedString Name, Described T>
using tuple_variant = variant_desc<Name, T, VariantShape::Tuple>;
template <FixedString Name, Described T>
using struct_variant = variant_desc<Name, T, VariantShape::Struct>;

// An enum whose value is a std::variant (or a class derived from one) with one alternative per
// variant, in the listed order: the variant index as a u32 varint, then the payload.
template <FixedString Name, class... Variants>
struct Enum {
  static constexpr Kind kind = Kind::Enum;
  static constexpr std::string_view name = Name.view();
  static constexpr std::size_t min_size = 1;
  using variants = type_list<Variants...>;
  using variant_type = std::variant<typename Variants::type...>;

  static void encode(Writer& w, const variant_type& v) {
    encode_at(w, v, std::index_sequence_for<Variants...>{});
  }
  static bool decode(Reader& r, variant_type& v) {
    std::uint32_t idx;
    if (!take_varint(r, idx)) return false;
    if (idx >= sizeof...(Variants)) return r.fail(error::Error::DeCustom);
    return decode_at(r, v, idx, std::index_sequence_for<Variants...>{});
  }

 private:
  template <std::size_t I>
  using desc = std::tuple_element_t<I, std::tuple<Variants...>>;

  template <std::size_t... I>
  static void encode_at(Writer& w, const variant_type& v, std::index_sequence<I...>) {
    std::size_t idx = v.index();
    put_varint<std::uint32_t>(w, static_cast<std::uint32_t>(idx));
    (void)((idx == I ? (encode_one<I>(w, *std::get_if<I>(&v)), true) : false) || ...);
  }
  template <std::size_t I, class A>
  static void encode_one(Writer& w, const A& a) {
    if constexpr (desc<I>::shape != VariantShape::Unit) Describe<A>::encode(w, a);
  }
  template <std::size_t... I>
  static bool decode_at(Reader& r, variant_type& v, std::uint32_t idx, std::index_sequence<I...>) {
    bool ok = false;
    (void)((idx == I ? (ok = decode_one<I>(r, v), true) : false) || ...);
    return ok;
  }
  template <std::size_t I>
  static bool decode_one(Reader& r, variant_type& v) {
    auto& a = v.template emplace<I>();
    if constexpr (desc<I>::shape == VariantShape::Unit) {
      return true;
    } else {
      return Describe<typename desc<I>::type>::decode(r, a);
    }
  }
};

// An enum of unit variants held as a C++ enumeration whose values are 0, 1, 2, ... in order.
template <FixedString Name, FixedString... VariantNames>
struct UnitEnum {
  static constexpr Kind kind = Kind::Enum;
  static constexpr std::string_view name = Name.view();
  static constexpr std::size_t min_size = 1;
  struct tag {};
  using variants = type_list<unit_variant<VariantNames, tag>...>;
  template <class E>
  static void encode(Writer& w, E e) {
    put_varint<std::uint32_t>(w, static_cast<std::uint32_t>(e));
  }
  template <class E>
  static bool decode(Reader& r, E& e) {
    std::uint32_t idx;
    if (!take_varint(r, idx)) return false;
    if (idx >= sizeof...(VariantNames)) return r.fail(error::Error::DeCustom);
    e = static_cast<E>(idx);
    return true;
  }
};

}  // namespace velloc
