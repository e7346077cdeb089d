#pragma once
// The byte-level primitives every encoder and decoder is built from: an appending writer, a
// bounds-checked reader, LEB128 varints under their per-width limits, and zigzag.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "velloc/error.h"

namespace velloc {

using u128 = unsigned __int128;
using i128 = __int128;

// Appends to a byte vector. The vector is grown ahead in whole steps and trimmed by finish(), so
// each write is one capacity check and a store.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out), pos_(out.size()) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { out_.resize(pos_); }

  // Room for at least n more bytes; returns where they go. Commit them with advance().
  std::uint8_t* reserve(std::size_t n) {
    if (out_.size() - pos_ < n) grow(n);
    return out_.data() + pos_;
  }
  void advance(std::size_t n) { pos_ += n; }

  void byte(std::uint8_t b) {
    *reserve(1) = b;
    ++pos_;
  }
  void bytes(const void* data, std::size_t n) {
    if (n == 0) return;
    std::memcpy(reserve(n), data, n);
    pos_ += n;
  }
  std::size_t size() const { return pos_; }

 private:
  void grow(std::size_t n);

  std::vector<std::uint8_t>& out_;
  std::size_t pos_;
};

// Reads from the front of a byte span; every read checks the end first and the position only
// moves forward. On failure the reader records the error and the decoder returns false.
struct Reader {
  const std::uint8_t* pos;
  const std::uint8_t* end;
  error::Error err = error::Error::DeserializeUnexpectedEnd;

  explicit Reader(std::span<const std::uint8_t> in) : pos(in.data()), end(in.data() + in.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
  bool fail(error::Error e) {
    err = e;
    return false;
  }
  bool take(std::uint8_t& b) {
    if (pos == end) return fail(error::Error::DeserializeUnexpectedEnd);
    b = *pos++;
    return true;
  }
  // n bytes in place; nullptr (and the error set) when fewer remain.
  const std::uint8_t* take_n(std::size_t n) {
    if (remaining() < n) {
      fail(error::Error::DeserializeUnexpectedEnd);
      return nullptr;
    }
    const std::uint8_t* p = pos;
    pos += n;
    return p;
  }
};

// Most bytes of a varint of the unsigned type U, and the largest byte allowed at that position.
template <class U>
struct VarintLimits;
template <>
struct VarintLimits<std::uint16_t> {
  static constexpr int MAX_BYTES = 3;
  static constexpr std::uint8_t LAST_MAX = 0x03;
};
template <>
struct VarintLimits<std::uint32_t> {
  static constexpr int MAX_BYTES = 5;
  static constexpr std::uint8_t LAST_MAX = 0x0F;
};
template <>
struct VarintLimits<std::uint64_t> {
  static constexpr int MAX_BYTES = 10;
  static constexpr std::uint8_t LAST_MAX = 0x01;
};
template <>
struct VarintLimits<u128> {
  static constexpr int MAX_BYTES = 19;
  static constexpr std::uint8_t LAST_MAX = 0x03;
};

// Shortest LEB128 form of v into p; returns the byte count.
template <class U>
inline std::size_t write_varint(std::uint8_t* p, U v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  p[n++] = static_cast<std::uint8_t>(v);
  return n;
}

template <class U>
inline void put_varint(Writer& w, U v) {
  w.advance(write_varint(w.reserve(VarintLimits<U>::MAX_BYTES), v));
}

// Reads one varint of width U. Over-long forms within the byte limit are accepted.
template <class U>
inline bool take_varint(Reader& r, U& out) {
  constexpr int MAX = VarintLimits<U>::MAX_BYTES;
  if (r.pos != r.end && *r.pos < 0x80) {  // one byte: the common case
    out = *r.pos++;
    return true;
  }
  U v = 0;
  for (int i = 0; i < MAX; ++i) {
    if (r.pos == r.end) return r.fail(error::Error::DeserializeUnexpectedEnd);
    std::uint8_t b = *r.pos++;
    if (i == MAX - 1) {
      if (b > VarintLimits<U>::LAST_MAX) return r.fail(error::Error::DeserializeBadVarint);
      out = v | (static_cast<U>(b) << (7 * i));
      return true;
    }
    v |= static_cast<U>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      out = v;
      return true;
    }
  }
  return r.fail(error::Error::DeserializeBadVarint);  // not reached
}

// std::make_signed/unsigned know no 128-bit types in strict mode.
template <class T>
struct flip_sign;
template <>
struct flip_sign<std::int16_t> {
  using type = std::uint16_t;
};
template <>
struct flip_sign<std::int32_t> {
  using type = std::uint32_t;
};
template <>
struct flip_sign<std::int64_t> {
  using type = std::uint64_t;
};
template <>
struct flip_sign<i128> {
  using type = u128;
};
template <>
struct flip_sign<std::uint16_t> {
  using type = std::int16_t;
};
template <>
struct flip_sign<std::uint32_t> {
  using type = std::int32_t;
};
template <>
struct flip_sign<std::uint64_t> {
  using type = std::int64_t;
};
template <>
struct flip_sign<u128> {
  using type = i128;
};

template <class S>
constexpr typename flip_sign<S>::type zigzag_encode(S n) {
  using U = typename flip_sign<S>::type;
  return (static_cast<U>(n) << 1) ^ static_cast<U>(n >> (sizeof(S) * 8 - 1));
}
template <class U>
constexpr typename flip_sign<U>::type zigzag_decode(U u) {
  return static_cast<typename flip_sign<U>::type>((u >> 1) ^ (~(u & 1) + 1));
}

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid_utf8(const std::uint8_t* p, std::size_t n) noexcept;

// The UTF-8 form of a code point (U+FFFD for a value that is not a scalar value) into out;
// returns its length, 1 to 4.
std::size_t utf8_encode(char32_t c, std::uint8_t out[4]) noexcept;

}  // namespace velloc
