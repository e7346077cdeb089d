// The socket API's framing, as a client's bytes reach the service: the stream is cut into frames
// at each 0x00, in reads whose size the first byte picks, and each frame's COBS is decoded, into a
// buffer kept from frame to frame as a connection keeps it. Checks, besides "no crash":
// - the frames handed out, and then the bytes carried, are the stream in order: each frame ends at
//   its only 0x00, what is carried holds none, and more than the limit carried is over_limit;
// - bytes with a 0x00 never decode; a frame that decodes is longer than what it decodes to, and
//   encodes back to its own bytes (or to them and the 0x01 that may follow a last block of 254);
// - the stream itself, as a frame's content, encodes (appending, and in place, to the same bytes)
//   within max_encoded_len, without a 0x00, and decodes back to itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tarnwick/api/tarnsock/cobs.h"
#include "tarnwick/api/tarnsock/frame_cutter.h"

namespace {

namespace cobs = tarnwick::api::tarnsock::cobs;
using tarnwick::api::tarnsock::FrameCutter;
using Bytes = std::span<const std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

bool has_zero(Bytes bytes) { return std::find(bytes.begin(), bytes.end(), 0) != bytes.end(); }

bool same(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

void check_decoding(Bytes encoded, std::vector<std::uint8_t>& decoded) {
  const bool ok = cobs::decode_into(encoded, decoded);
  const auto once = cobs::decode(encoded);
  check(ok == once.has_value());
  if (!ok) return;
  check(!has_zero(encoded));
  check(decoded.size() < encoded.size() && same(*once, decoded));
  std::vector<std::uint8_t> again;
  cobs::encode(decoded, again);
  const bool without_last_code = again.size() == encoded.size() + 1 && again.back() == 1 &&
                                 same(Bytes(again).first(encoded.size()), encoded);
  check(same(again, encoded) || without_last_code);
}

void check_encoding(Bytes raw) {
  std::vector<std::uint8_t> framed{0xAA};  // encoding appends
  cobs::encode_frame(raw, framed);
  check(framed.size() >= 2 && framed.front() == 0xAA && framed.back() == 0);
  const Bytes body = Bytes(framed).subspan(1, framed.size() - 2);
  check(body.size() <= cobs::max_encoded_len(raw.size()) && !has_zero(body));
  std::vector<std::uint8_t> in_place(raw.begin(), raw.end());
  cobs::encode_frame_in_place(in_place);
  check(same(in_place, Bytes(framed).subspan(1)));
  const auto back = cobs::decode(body);
  check(back && same(*back, raw));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0];
  const Bytes stream(data + 1, size - 1);

  FrameCutter cutter;
  std::vector<std::uint8_t> decoded;
  std::size_t handed_out = 0;  // bytes of the stream handed out as frames
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    Bytes input = stream.subspan(at, std::min(chunk, stream.size() - at));
    while (auto frame = cutter.next(input)) {
      check(!frame->empty() && frame->back() == 0 && !has_zero(frame->first(frame->size() - 1)));
      check(same(*frame, stream.subspan(handed_out, frame->size())));
      handed_out += frame->size();
      check_decoding(frame->first(frame->size() - 1), decoded);
    }
    check(input.empty());
    check(handed_out + cutter.carried() == at + std::min(chunk, stream.size() - at));
    check(cutter.over_limit() == (cutter.carried() > FrameCutter::MAX_CARRIED));
  }
  check(!has_zero(stream.subspan(handed_out)));

  // Bytes that may hold zeros, as an encoded frame and as a frame's content.
  check_decoding(stream, decoded);
  check_encoding(stream);
  return 0;
}
