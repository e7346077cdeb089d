/*
 * Searches each chunk for the zero byte and copies only the bytes of frames that straddle chunks.
 */
#include "tarnwick/api/tarnsock/frame_cutter.h"

#include <cstring>

namespace tarnwick::api::tarnsock {

std::optional<std::span<const std::uint8_t>> FrameCutter::next(
    std::span<const std::uint8_t>& input) {
  // Dropped only now, since the span returned last time points into carried_.
  if (handed_out_) {
    carried_.clear();
    if (carried_.capacity() > KEPT_CAPACITY) carried_.shrink_to_fit();
    handed_out_ = false;
  }
  if (input.empty()) return std::nullopt;
  const auto* zero = static_cast<const std::uint8_t*>(std::memchr(input.data(), 0, input.size()));
  if (zero == nullptr) {
    carried_.insert(carried_.end(), input.begin(), input.end());
    input = input.last(0);
    return std::nullopt;
  }
  // The delimiter counts: a zero at index 4 makes a piece of 5 bytes.
  const std::size_t len = static_cast<std::size_t>(zero - input.data()) + 1;
  const std::span<const std::uint8_t> piece = input.first(len);
  input = input.subspan(len);
  // This span points into the caller's chunk, not carried_.
  if (carried_.empty()) return piece;
  carried_.insert(carried_.end(), piece.begin(), piece.end());
  handed_out_ = true;
  return std::span<const std::uint8_t>(carried_);
}

}  // namespace tarnwick::api::tarnsock
