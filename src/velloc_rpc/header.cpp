#include "velloc_rpc/header.h"

#include <fmt/format.h>

#include <algorithm>

namespace velloc_rpc {

std::optional<Key2> Key2::try_from(const header::VarKey& key) {
  if (key.kind() == header::VarKeyKind::Key1) return std::nullopt;
  const header::VarKey folded = key.shrunk_to(header::VarKeyKind::Key2);
  return Key2{{folded.bytes()[0], folded.bytes()[1]}};
}

namespace header {

VarKey VarKey::from_bytes(VarKeyKind kind, std::span<const std::uint8_t> bytes) {
  VarKey k;
  k.kind_ = kind;
  std::copy_n(bytes.begin(), key_width(kind), k.bytes_.begin());
  return k;
}

void VarHeader::write_to_vec(std::vector<std::uint8_t>& out) const {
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
  if (seq_code == 3) return std::nullopt;
  const auto key_kind = static_cast<VarKeyKind>(flags >> 6);
  const auto seq_kind = static_cast<SeqNumKind>(seq_code);
  const std::size_t kw = key_width(key_kind);
  const std::size_t sw = seq_width(seq_kind);
  if (bytes.size() < 1 + kw + sw) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < sw; ++i)
    v |= static_cast<std::uint32_t>(bytes[1 + kw + i]) << (8 * i);
  VarHeader h{VarKey::from_bytes(key_kind, bytes.subspan(1, kw)), SeqNum::of(seq_kind, v)};
  return std::pair{h, bytes.subspan(1 + kw + sw)};
}

namespace {

fmt::appender write_key(fmt::appender out, const VarKey& key) {
  auto b = key.bytes();
  switch (key.kind()) {
    case VarKeyKind::Key1:
      return fmt::format_to(out, "Key1(Key1({}))", b[0]);
    case VarKeyKind::Key2:
      return fmt::format_to(out, "Key2(Key2([{}]))", fmt::join(b, ", "));
    case VarKeyKind::Key4:
      return fmt::format_to(out, "Key4(Key4([{}]))", fmt::join(b, ", "));
    case VarKeyKind::Key8:
      break;
  }
  // A full key in velloc_schema's debug form, written in place.
  out = fmt::format_to(out, "Key8(Key(");
  for (const std::uint8_t byte : b) out = fmt::format_to(out, "{} ", byte);
  return fmt::format_to(out, "))");
}

fmt::appender write_seq(fmt::appender out, const SeqNum& seq) {
  static constexpr const char* NAMES[] = {"Seq1", "Seq2", "Seq4"};
  return fmt::format_to(out, "{}({})", NAMES[static_cast<int>(seq.kind())], seq.value());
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
  out = fmt::format_to(out, "VarHeader {{ key: ");
  out = write_key(out, header.key);
  out = fmt::format_to(out, ", seq_no: ");
  out = write_seq(out, header.seq_no);
  return fmt::format_to(out, " }}");
}

}  // namespace header
}  // namespace velloc_rpc
