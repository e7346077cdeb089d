/*
 * Packs a frame header into bytes, reads it back from the front of a slice and renders it as debug
 * text. The wire form is one flag byte that gives the widths of key and sequence number, then the
 * key bytes, then the number with its lowest byte first. Reader and writer must keep the same
 * layout.
 */
#include "velloc_rpc/header.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace velloc_rpc {

std::optional<Key2> Key2::try_from(const header::VarKey& key) {
  // One byte cannot be widened to two, so Key1 gives nothing; the remaining kinds are shrunk to
  // Key2 width.
  if (key.kind() == header::VarKeyKind::Key1) return std::nullopt;
  const header::VarKey folded = key.shrunk_to(header::VarKeyKind::Key2);
  return Key2{{folded.bytes()[0], folded.bytes()[1]}};
}

namespace header {

VarKey VarKey::from_bytes(VarKeyKind kind, std::span<const std::uint8_t> bytes) {
  VarKey k;
  k.kind_ = kind;
  // bytes must hold at least key_width(kind) entries, as nothing is checked here; take_from_slice
  // tests the length before it calls.
  std::copy_n(bytes.begin(), key_width(kind), k.bytes_.begin());
  return k;
}

void VarHeader::write_to_vec(std::vector<std::uint8_t>& out) const {
  // Bits 7 and 6 hold the key kind, bits 5 and 4 the number kind, and the low four stay zero. Key
  // code 2 with number code 1 gives 0x90.
  out.push_back(static_cast<std::uint8_t>((static_cast<unsigned>(key.kind()) << 6) |
                                          (static_cast<unsigned>(seq_no.kind()) << 4)));
  auto k = key.bytes();
  out.insert(out.end(), k.begin(), k.end());
  const std::uint32_t v = seq_no.value();
  for (std::size_t i = 0; i < seq_width(seq_no.kind()); ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

std::vector<std::uint8_t> VarHeader::write_to_vec() const {
  std::vector<std::uint8_t> out;
  out.reserve(encoded_len());
  write_to_vec(out);
  return out;
}

std::optional<std::pair<VarHeader, std::span<const std::uint8_t>>> VarHeader::take_from_slice(
    std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t flags = bytes[0];
  if ((flags & 0x0F) != 0) return std::nullopt;
  const unsigned seq_code = (flags >> 4) & 0x03;
  // Two bits allow four codes but there are only three number kinds. The key code needs no such
  // test, since its four kinds use up all values.
  if (seq_code == 3) return std::nullopt;
  const auto key_kind = static_cast<VarKeyKind>(flags >> 6);
  const auto seq_kind = static_cast<SeqNumKind>(seq_code);
  const std::size_t kw = key_width(key_kind);
  const std::size_t sw = seq_width(seq_kind);
  // This one check covers the reads and subspans below, which do no bounds checking of their own.
  if (bytes.size() < 1 + kw + sw) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < sw; ++i)
    v |= static_cast<std::uint32_t>(bytes[1 + kw + i]) << (8 * i);
  VarHeader h{VarKey::from_bytes(key_kind, bytes.subspan(1, kw)), SeqNum::of(seq_kind, v)};
  // The second half is a view of the caller's bytes after the header, possibly empty, and not a
  // copy.
  return std::pair{h, bytes.subspan(1 + kw + sw)};
}

namespace {

// Text and numbers copied straight to the output: a header is written for every frame a trace
// store keeps, and fmt's format strings would be parsed each time.
fmt::appender put(fmt::appender out, std::string_view text) {
  return std::copy(text.begin(), text.end(), out);
}
fmt::appender put(fmt::appender out, std::uint32_t value) {
  const fmt::format_int digits(value);
  return std::copy(digits.data(), digits.data() + digits.size(), out);
}

fmt::appender write_key(fmt::appender out, const VarKey& key) {
  auto b = key.bytes();
  switch (key.kind()) {
    case VarKeyKind::Key1:
      return put(put(put(out, "Key1(Key1("), b[0]), "))");
    case VarKeyKind::Key2:
    case VarKeyKind::Key4: {
      out = put(out, key.kind() == VarKeyKind::Key2 ? "Key2(Key2([" : "Key4(Key4([");
      // Each byte converts to the uint32_t overload and prints as a number, giving for example
      // Key2(Key2([1, 2])).
      for (std::size_t i = 0; i < b.size(); ++i) out = put(i == 0 ? out : put(out, ", "), b[i]);
      return put(out, "]))");
    }
    case VarKeyKind::Key8:
      break;
  }
  velloc_schema::key::Key k;
  std::copy(b.begin(), b.end(), k.bytes.begin());
  return put(velloc_schema::key::write_debug(put(out, "Key8("), k), ")");
}

fmt::appender write_seq(fmt::appender out, const SeqNum& seq) {
  // Indexed by the kind's numeric value, so the order must follow SeqNumKind.
  static constexpr std::string_view NAMES[] = {"Seq1(", "Seq2(", "Seq4("};
  return put(put(put(out, NAMES[static_cast<int>(seq.kind())]), seq.value()), ")");
}

template <class T>
std::string text_of(fmt::appender (*write)(fmt::appender, const T&), const T& value) {
  fmt::memory_buffer buffer;
  write(fmt::appender(buffer), value);
  return fmt::to_string(buffer);
}

}  // namespace

std::string debug_string(const VarKey& key) { return text_of(write_key, key); }

std::string debug_string(const SeqNum& seq) { return text_of(write_seq, seq); }

std::string debug_string(const VarHeader& header) { return text_of(write_debug, header); }

fmt::appender write_debug(fmt::appender out, const VarHeader& header) {
  out = write_key(put(out, "VarHeader { key: "), header.key);
  return put(write_seq(put(out, ", seq_no: "), header.seq_no), " }");
}

}  // namespace header
}  // namespace velloc_rpc
