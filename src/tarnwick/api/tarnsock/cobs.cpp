#include "tarnwick/api/tarnsock/cobs.h"

#include <cstring>

namespace tarnwick::api::tarnsock::cobs {

namespace {

// Writes the COBS of in[0, n) from `out` on and returns the end. Each input byte is read before
// anything is written at its place or after it, and the output runs at most 1 + i / 254 bytes
// ahead of input byte i: so `out` may lie that far or further before `in` in the same buffer.
std::uint8_t* encode_to(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  std::uint8_t* code_at = out;
  std::uint8_t* w = out + 1;
  std::uint8_t code = 1;
  for (const std::uint8_t* const end = in + n; in != end; ++in) {
    const std::uint8_t b = *in;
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
  return w;
}

}  // namespace

void encode(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + max_encoded_len(raw.size()));
  std::uint8_t* const base = out.data() + start;
  out.resize(start + static_cast<std::size_t>(encode_to(raw.data(), raw.size(), base) - base));
}

void encode_frame(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>& out) {
  encode(raw, out);
  out.push_back(0);
}

void encode_frame_in_place(std::vector<std::uint8_t>& buf) {
  const std::size_t n = buf.size();
  // The raw bytes move to the end of the room the frame may need, the most the encoding can run
  // ahead of them, and are encoded from the front.
  const std::size_t room = max_encoded_len(n) + 1;
  const std::size_t ahead = room - n;
  buf.resize(room);
  std::uint8_t* const base = buf.data();
  std::memmove(base + ahead, base, n);
  std::uint8_t* const end = encode_to(base + ahead, n, base);
  *end = 0;
  buf.resize(static_cast<std::size_t>(end - base) + 1);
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
