#pragma once
// COBS, the framing of the socket API: a frame's bytes are re-coded so that none of them is 0x00,
// and a single 0x00 after them ends the frame.
//
//   std::vector<std::uint8_t> wire;
//   cobs::encode_frame(raw, wire);               // COBS of raw, then 0x00, appended to `wire`
//   auto raw_again = cobs::decode(std::span(wire).first(wire.size() - 1));
//
// Each code byte c (1 to 255) is followed by c - 1 data bytes; a code below 255 that is not the
// last one stands for a 0x00 after its data. Decoding refuses an empty input, a 0x00 anywhere, and
// a code whose data would run past the end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::api::tarnsock::cobs {

// The most bytes encode() makes of `n` input bytes, delimiter not counted.
constexpr std::size_t max_encoded_len(std::size_t n) { return n + n / 254 + 1; }

// Appends the COBS encoding of `raw` to `out`, without the delimiter.
void encode(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>& out);
// Appends the COBS encoding of `raw` and one 0x00 to `out`.
void encode_frame(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>& out);
// Replaces the bytes of `buf` by their COBS encoding and one 0x00: the frame encode_frame makes
// of them, without a second buffer (one allocation at most, when `buf` lacks the room).
void encode_frame_in_place(std::vector<std::uint8_t>& buf);

// Decodes one frame (its bytes before the delimiter) into `out` (cleared first); false when the
// bytes are no valid COBS. `out` may then hold part of the frame.
bool decode_into(std::span<const std::uint8_t> encoded, std::vector<std::uint8_t>& out);
std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> encoded);

}  // namespace tarnwick::api::tarnsock::cobs
