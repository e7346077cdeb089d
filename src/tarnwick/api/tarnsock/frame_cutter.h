#pragma once
// Cuts the byte stream of a connection into frames, each ending at its 0x00.
//
//   FrameCutter cutter;
//   std::span<const std::uint8_t> input = chunk_just_read;
//   while (auto frame = cutter.next(input)) handle(*frame);   // frame includes its 0x00
//   if (cutter.over_limit()) end_the_connection();
//
// A frame that lies within one chunk is handed out in place; one that spans chunks is carried in
// an accumulator whose capacity stays from frame to frame, up to KEPT_CAPACITY: a connection that
// once sent a large frame does not keep its megabyte while it is idle. A frame handed out stays
// valid until the next call. At most MAX_CARRIED bytes of an unfinished frame are carried from one
// chunk to the next: over that the connection must end (over_limit), which bounds what one
// connection can make the service hold. A frame whose 0x00 comes in the chunk that crosses the
// limit is still whole, so the largest frame accepted is MAX_CARRIED plus one chunk.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::api::tarnsock {

class FrameCutter {
 public:
  static constexpr std::size_t MAX_CARRIED = std::size_t{1} << 20;
  static constexpr std::size_t KEPT_CAPACITY = 64 * 1024;

  // The next whole frame from the front of `input`, delimiter included, and `input` advanced past
  // it; nothing once `input` holds no further delimiter (its bytes are then carried).
  std::optional<std::span<const std::uint8_t>> next(std::span<const std::uint8_t>& input);

  // More bytes are carried than an unfinished frame may hold.
  bool over_limit() const { return !handed_out_ && carried_.size() > MAX_CARRIED; }
  std::size_t carried() const { return handed_out_ ? 0 : carried_.size(); }

 private:
  std::vector<std::uint8_t> carried_;
  bool handed_out_ = false;  // carried_ holds a frame handed out, to be dropped at the next call
};

}  // namespace tarnwick::api::tarnsock
