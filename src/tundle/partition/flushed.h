#pragma once
// The "flushed" marker of a partition: how far its writes were once on disk, so that recovery
// need not replay them from the journals again.
//
// Layout (integers big-endian): "TND", the marker version, the seqno (u64), then, from version 3
// on, the XXH3-64 of the twelve bytes before it (u64). Version 2 markers, written by earlier
// builds, carry no checksum; they are still read, and recovery replaces them without trusting
// what they say (partition::adopt_flushed_marker).
//
// Encoding and decoding are pure functions over bytes; reading and writing the file is the
// caller's.

#include <cstdint>
#include <string>
#include <string_view>

#include "sedgeline/value.h"
#include "tundle/error.h"

namespace tundle::partition::flushed {

inline constexpr std::uint8_t VERSION = 3;
inline constexpr std::uint8_t UNCHECKED_VERSION = 2;
inline constexpr std::size_t SIZE = 20;
inline constexpr std::size_t UNCHECKED_SIZE = 12;

struct Marker {
  sedgeline::SeqNo seqno = 0;
  bool checked = false;  // it carried a checksum, and the checksum matched
};

std::string encode(sedgeline::SeqNo seqno);

// The marker in `bytes`, which must hold exactly one: Decode(InvalidHeader("FlushedSeqno")) for
// another magic or version or a wrong size, Storage(InvalidChecksum) when the checksum fails.
Result<Marker> decode(std::string_view bytes);

}  // namespace tundle::partition::flushed
