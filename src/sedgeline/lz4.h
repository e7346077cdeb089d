#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindle/slice/slice_arc.h"

// LZ4 blocks as the tree stores them: the block preceded by the uncompressed length as a 4-byte
// little-endian u32.
namespace sedgeline::lz4 {

// Nothing when the input is too long for one LZ4 block.
std::optional<std::string> compress_prefixed(std::string_view input);

// Nothing when the bytes are damaged: too short for the prefix, not a valid block, not of the
// length the prefix gives, or a prefix beyond `max_size` or beyond what the block's length can
// expand to (checked before anything is allocated).
std::optional<brindle::Slice> decompress_prefixed(std::string_view stored, std::uint64_t max_size);

}  // namespace sedgeline::lz4
