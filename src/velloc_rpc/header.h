#pragma once
// The frame header of velloc-rpc: a flags byte, a key of 1, 2, 4 or 8 bytes and a sequence number
// of 1, 2 or 4 bytes (little-endian), 3 to 13 bytes in all; the velloc body follows it directly.
//
//   flags = (key width code << 6) | (sequence width code << 4), low nibble 0
//   key width codes: 0 one byte, 1 two, 2 four, 3 eight; sequence codes: 0 one, 1 two, 2 four
//
// A small device folds the 8-byte key of a message down to its own width by XOR of byte groups;
// keys of different widths compare equal when the wider one folds to the narrower. That equality
// is not transitive (two different 8-byte keys may fold to the same byte), so anything that looks
// up headers must search, not hash.

#include <fmt/core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velloc_schema/key.h"

namespace velloc_rpc {

namespace header {
class VarKey;
}

// Folded keys, their bytes in key order.
struct Key1 {
  std::uint8_t byte = 0;
  friend constexpr bool operator==(const Key1&, const Key1&) = default;
};
struct Key2 {
  std::array<std::uint8_t, 2> bytes{};
  // A 2-byte key copied, or a 4- or 8-byte key folded to two bytes; a 1-byte key cannot be
  // widened and gives nothing.
  static std::optional<Key2> try_from(const header::VarKey& key);
  friend constexpr bool operator==(const Key2&, const Key2&) = default;
};
struct Key4 {
  std::array<std::uint8_t, 4> bytes{};
  friend constexpr bool operator==(const Key4&, const Key4&) = default;
};

namespace header {

// The width of a key; the enumerators are the wire codes and are ordered by width.
enum class VarKeyKind : std::uint8_t { Key1 = 0, Key2 = 1, Key4 = 2, Key8 = 3 };

constexpr std::size_t key_width(VarKeyKind k) { return std::size_t{1} << static_cast<int>(k); }

// A key in one of the four widths. Held as its width and up to 8 bytes in key order (unused
// bytes zero), so copying, folding and comparing never branch on a variant.
class VarKey {
 public:
  constexpr VarKey() = default;
  constexpr VarKey(Key1 k) : kind_(VarKeyKind::Key1), bytes_{k.byte} {}
  constexpr VarKey(Key2 k) : kind_(VarKeyKind::Key2), bytes_{k.bytes[0], k.bytes[1]} {}
  constexpr VarKey(Key4 k)
      : kind_(VarKeyKind::Key4), bytes_{k.bytes[0], k.bytes[1], k.bytes[2], k.bytes[3]} {}
  constexpr VarKey(velloc_schema::key::Key k) : kind_(VarKeyKind::Key8), bytes_(k.bytes) {}

  constexpr VarKeyKind kind() const { return kind_; }
  constexpr std::span<const std::uint8_t> bytes() const {
    return {bytes_.data(), key_width(kind_)};
  }

  // Folds the key in place to `target` when that is narrower; never widens.
  constexpr void shrink_to(VarKeyKind target) {
    if (target >= kind_) return;
    const std::size_t to = key_width(target);
    const std::size_t group = key_width(kind_) / to;
    std::array<std::uint8_t, 8> folded{};
    for (std::size_t i = 0; i < to; ++i) {
      std::uint8_t b = 0;
      for (std::size_t j = 0; j < group; ++j) b ^= bytes_[i * group + j];
      folded[i] = b;
    }
    bytes_ = folded;
    kind_ = target;
  }
  constexpr VarKey shrunk_to(VarKeyKind target) const {
    VarKey k = *this;
    k.shrink_to(target);
    return k;
  }

  // Equal when both, brought to the narrower of their widths, have the same bytes.
  friend constexpr bool operator==(const VarKey& a, const VarKey& b) {
    if (a.kind_ == b.kind_) return a.bytes_ == b.bytes_;
    return a.kind_ < b.kind_ ? a.bytes_ == b.shrunk_to(a.kind_).bytes_
                             : a.shrunk_to(b.kind_).bytes_ == b.bytes_;
  }

  // Raw construction for decoders: `bytes` must hold exactly key_width(kind) bytes.
  static VarKey from_bytes(VarKeyKind kind, std::span<const std::uint8_t> bytes);

 private:
  VarKeyKind kind_ = VarKeyKind::Key1;
  std::array<std::uint8_t, 8> bytes_{};
};

// The width of a sequence number; the enumerators are the wire codes (3 is invalid).
enum class SeqNumKind : std::uint8_t { Seq1 = 0, Seq2 = 1, Seq4 = 2 };

constexpr std::size_t seq_width(SeqNumKind k) { return std::size_t{1} << static_cast<int>(k); }

// A sequence number of 1, 2 or 4 bytes. Numbers compare by value whatever their widths.
class SeqNum {
 public:
  constexpr SeqNum() = default;
  static constexpr SeqNum seq1(std::uint8_t v) { return SeqNum(SeqNumKind::Seq1, v); }
  static constexpr SeqNum seq2(std::uint16_t v) { return SeqNum(SeqNumKind::Seq2, v); }
  static constexpr SeqNum seq4(std::uint32_t v) { return SeqNum(SeqNumKind::Seq4, v); }
  // The number `v` cut to the width `kind` (its low bytes).
  static constexpr SeqNum of(SeqNumKind kind, std::uint32_t v) {
    return kind == SeqNumKind::Seq1   ? seq1(static_cast<std::uint8_t>(v))
           : kind == SeqNumKind::Seq2 ? seq2(static_cast<std::uint16_t>(v))
                                      : seq4(v);
  }

  constexpr SeqNumKind kind() const { return kind_; }
  constexpr std::uint32_t value() const { return value_; }

  friend constexpr bool operator==(const SeqNum& a, const SeqNum& b) {
    return a.value_ == b.value_;
  }

 private:
  constexpr SeqNum(SeqNumKind kind, std::uint32_t v) : kind_(kind), value_(v) {}
  SeqNumKind kind_ = SeqNumKind::Seq1;
  std::uint32_t value_ = 0;
};

using VarSeq = SeqNum;

inline constexpr std::size_t MIN_HEADER_LEN = 3;
inline constexpr std::size_t MAX_HEADER_LEN = 13;

struct VarHeader {
  VarKey key;
  SeqNum seq_no;

  constexpr std::size_t encoded_len() const {
    return 1 + key_width(key.kind()) + seq_width(seq_no.kind());
  }

  // A new vector holding exactly the encoded header.
  std::vector<std::uint8_t> write_to_vec() const;
  // Appends the encoded header to `out`.
  void write_to_vec(std::vector<std::uint8_t>& out) const;

  // The header at the front of `bytes` and the bytes behind it; nothing when the input is empty,
  // has flag bits 3-0 set or sequence width code 3, or ends inside the key or sequence number.
  static std::optional<std::pair<VarHeader, std::span<const std::uint8_t>>> take_from_slice(
      std::span<const std::uint8_t> bytes);

  // Keys equal after folding, sequence numbers equal as numbers.
  friend constexpr bool operator==(const VarHeader&, const VarHeader&) = default;
};

// Debug forms: Key2(Key2([12, 34])), Seq4(7),
// VarHeader { key: Key2(Key2([12, 34])), seq_no: Seq4(7) }.
std::string debug_string(const VarKey& key);
std::string debug_string(const SeqNum& seq);
std::string debug_string(const VarHeader& header);
// Writes the header's debug form where a formatter wants it, with no string of its own: a trace
// event that names a header ("{}") formats it only if a layer writes the event.
fmt::appender write_debug(fmt::appender out, const VarHeader& header);

}  // namespace header
}  // namespace velloc_rpc

// "{}" of a header is its debug form.
template <>
struct fmt::formatter<velloc_rpc::header::VarHeader> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const velloc_rpc::header::VarHeader& header, fmt::format_context& ctx) const {
    return velloc_rpc::header::write_debug(ctx.out(), header);
  }
};
