#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "brindle/slice/slice_arc.h"
#include "sedgeline/error.h"

namespace sedgeline::coding {

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// Appends big-endian integers, LEB128 varints and raw bytes to a growable buffer.
class ByteWriter {
 public:
  explicit ByteWriter(std::string& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { be(v, 2); }
  void u32(std::uint32_t v) { be(v, 4); }
  void u64(std::uint64_t v) { be(v, 8); }
  void u128(unsigned __int128 v) {
    u64(static_cast<std::uint64_t>(v >> 64));
    u64(static_cast<std::uint64_t>(v));
  }
  void varint(std::uint64_t v) {
    char buf[10];
    std::size_t n = 0;
    while (v >= 0x80) {
      buf[n++] = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    out_.append(buf, n);
  }
  void bytes(std::string_view b) { out_.append(b); }
  void magic() { out_.append(MAGIC, 4); }
  std::size_t size() const { return out_.size(); }

 private:
  void be(std::uint64_t v, int width) {
    char buf[8];
    for (int i = width - 1; i >= 0; --i) {
      buf[i] = static_cast<char>(v & 0xff);
      v >>= 8;
    }
    out_.append(buf, static_cast<std::size_t>(width));
  }
  std::string& out_;
};

// Reads from a byte region. Every read is bounded by the region: running out of bytes is an
// unexpected-end I/O error, never a read past the end. When the region belongs to a Slice,
// byte strings are handed out as sub-slices of it without copying.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : data_(bytes) {}
  // Reads on from `position`, which lies within `bytes`.
  ByteReader(std::string_view bytes, std::size_t position) : data_(bytes), pos_(position) {}
  explicit ByteReader(const brindle::Slice& owner) : owner_(&owner), data_(owner.view()) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  std::string_view rest() const { return data_.substr(pos_); }

  DecodeResult<std::uint8_t> u8() {
    if (remaining() < 1) return short_read();
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  DecodeResult<std::uint16_t> u16() { return be<std::uint16_t>(2); }
  DecodeResult<std::uint32_t> u32() { return be<std::uint32_t>(4); }
  DecodeResult<std::uint64_t> u64() { return be<std::uint64_t>(8); }
  DecodeResult<unsigned __int128> u128() {
    auto hi = u64();
    if (!hi) return std::unexpected(hi.error());
    auto lo = u64();
    if (!lo) return std::unexpected(lo.error());
    return (static_cast<unsigned __int128>(*hi) << 64) | *lo;
  }
  // Unsigned LEB128 of at most `max_bits` significant bits; a longer encoding or one whose
  // value does not fit is refused.
  DecodeResult<std::uint64_t> varint(int max_bits = 64) {
    // The varints of a block are lengths and seqnos, nearly always under four bytes: those are
    // read here, without the checks a long encoding needs. Anything else, an error included, is
    // left to the general path, which starts over from the same position.
    if (remaining() >= 4) {
      std::uint64_t v = 0;
      for (int i = 0; i < 4; ++i) {
        auto b = static_cast<std::uint8_t>(data_[pos_ + static_cast<std::size_t>(i)]);
        v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if (b < 0x80) {
          if (max_bits < 64 && (v >> max_bits) != 0) break;
          pos_ += static_cast<std::size_t>(i) + 1;
          return v;
        }
      }
    }
    return varint_slow(max_bits);
  }
  DecodeResult<std::string_view> bytes(std::size_t n) {
    if (remaining() < n) return short_read();
    auto v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  // n bytes as a Slice: shared with the owner when there is one, else copied.
  DecodeResult<brindle::Slice> slice(std::size_t n) {
    if (remaining() < n) return short_read();
    brindle::Slice s =
        owner_ != nullptr ? owner_->sub(pos_, n) : brindle::Slice::from(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // True when the next four bytes are the magic; consumes them either way when present.
  DecodeResult<bool> magic() {
    auto m = bytes(4);
    if (!m) return std::unexpected(m.error());
    return std::memcmp(m->data(), MAGIC, 4) == 0;
  }

 private:
  // The rare paths stay out of line, so that the reads are small enough to be inlined into the
  // loops that decode a block entry by entry.
  [[gnu::cold, gnu::noinline]] static std::unexpected<DecodeError> short_read(
      const char* message = "failed to fill whole buffer") {
    return std::unexpected(DecodeError::eof(message));
  }
  [[gnu::noinline]] DecodeResult<std::uint64_t> varint_slow(int max_bits) {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (remaining() < 1) return short_read("could not read byte");
      auto b = static_cast<std::uint8_t>(data_[pos_++]);
      if (shift >= 64 ||
          (shift > 0 && (static_cast<std::uint64_t>(b & 0x7f) >> (64 - shift)) != 0)) {
        return std::unexpected(DecodeError::invalid_header("Varint"));
      }
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    if (max_bits < 64 && (v >> max_bits) != 0) {
      return std::unexpected(DecodeError::invalid_header("Varint"));
    }
    return v;
  }

  template <class T>
  DecodeResult<T> be(int width) {
    if (remaining() < static_cast<std::size_t>(width)) return short_read();
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[pos_ + i]);
    pos_ += static_cast<std::size_t>(width);
    return static_cast<T>(v);
  }

  const brindle::Slice* owner_ = nullptr;
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Encodes a record into a new byte buffer (writing into memory cannot fail).
template <class T>
std::string encode_into_vec(const T& record) {
  std::string out;
  ByteWriter w(out);
  record.encode_into(w);
  return out;
}

}  // namespace sedgeline::coding

// Early return of the error of an expected-like value: TRY(x, expr) declares x.
#define SEDGELINE_CONCAT_(a, b) a##b
#define SEDGELINE_CONCAT(a, b) SEDGELINE_CONCAT_(a, b)
#define SEDGELINE_TRY_IMPL(tmp, var, expr)       \
  auto tmp = (expr);                             \
  if (!tmp) return std::unexpected(tmp.error()); \
  auto var = std::move(*tmp)
#define SEDGELINE_TRY(var, expr) SEDGELINE_TRY_IMPL(SEDGELINE_CONCAT(try_, __LINE__), var, expr)
#define SEDGELINE_CHECK(expr)                                          \
  do {                                                                 \
    auto check_result_ = (expr);                                       \
    if (!check_result_) return std::unexpected(check_result_.error()); \
  } while (0)
