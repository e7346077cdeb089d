#include "tarnwick/api/tarnsock/cobs.h"

#include <cstring>

namespace tarnwick::api::tarnsock::cobs {

void encode(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + max_encoded_len(raw.size()));
  std::uint8_t* const base = out.data() + start;
  std::uint8_t* code_at = base;
  std::uint8_t* w = base + 1;
  std::uint8_t code = 1;
  for (const std::uint8_t b : raw) {
    if (b == 0) {
      *code_at = code;
      code_at = w++;
      code = 1;
      continue;
    }
    *w++ = b;
    if (++code == 0xFF) {
      *code_at = code;
      code_at = w++;
      code = 1;
    }
  }
  *code_at = code;
  out.resize(start + static_cast<std::size_t>(w - base));
}

void encode_frame(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>& out) {
  encode(raw, out);
  out.push_back(0);
}

bool decode_into(std::span<const std::uint8_t> encoded, std::vector<std::uint8_t>& out) {
  out.clear();
  if (encoded.empty()) return false;
  out.reserve(encoded.size());
  const std::uint8_t* p = encoded.data();
  const std::uint8_t* const end = p + encoded.size();
  while (p < end) {
    const std::uint8_t code = *p++;
    if (code == 0) return false;
    const std::size_t n = code - 1u;
    if (static_cast<std::size_t>(end - p) < n) return false;
    if (std::memchr(p, 0, n) != nullptr) return false;
    out.insert(out.end(), p, p + n);
    p += n;
    if (code != 0xFF && p < end) out.push_back(0);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> encoded) {
  std::vector<std::uint8_t> out;
  if (!decode_into(encoded, out)) return std::nullopt;
  return out;
}

}  // namespace tarnwick::api::tarnsock::cobs
