#pragma once

#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "sedgeline/segment/trailer.h"

// Makes the checksum in the header of the block at `at` match the bytes after it, as far as the
// block's stored length and `end` allow. False when no block header fits there.
inline bool fix_block_checksum(std::string& bytes, std::size_t at, std::size_t end) {
  end = std::min(end, bytes.size());
  if (at > end || end - at < 30) return false;
  std::uint64_t len = 0;
  for (std::size_t i = at + 22; i < at + 26; ++i)
    len = (len << 8) | static_cast<unsigned char>(bytes[i]);
  len = std::min<std::uint64_t>(len, end - at - 30);
  std::uint64_t sum = XXH3_64bits(bytes.data() + at + 30, len);
  for (std::size_t i = at + 14; i-- > at + 6; sum >>= 8) bytes[i] = static_cast<char>(sum & 0xff);
  return true;
}

// Fuzz input as a block: once as it is, and once with the header's checksum made to match, so
// that mutations reach the payload decoder instead of stopping at the checksum.
inline std::string with_valid_checksum(std::string_view input) {
  std::string bytes(input);
  fix_block_checksum(bytes, 0, bytes.size());
  return bytes;
}

// Fuzz input as a segment file, with the checksums a reader verifies made to match: those of the
// blocks chained from the start of the data, of the index blocks and of the top-level index (each
// a run of blocks, every one starting where the one before ends), up to the bloom filter or the
// metadata; then the trailer's, over everything after the data blocks. Without this, nearly every
// mutation of a segment stops at a checksum.
inline std::string with_valid_checksums(std::string_view input) {
  namespace trailer = sedgeline::segment::trailer;
  std::string bytes(input);
  if (bytes.size() < trailer::TRAILER_SIZE) return bytes;
  const std::size_t trailer_start = bytes.size() - trailer::TRAILER_SIZE;
  sedgeline::coding::ByteReader r(std::string_view(bytes).substr(trailer_start));
  auto offsets = trailer::Offsets::decode_from(r);
  if (!offsets) return bytes;
  const std::uint64_t end = std::min<std::uint64_t>(
      offsets->bloom_ptr != 0 ? offsets->bloom_ptr : offsets->metadata_ptr, trailer_start);
  for (std::uint64_t at : {std::uint64_t{0}, offsets->index_block_ptr, offsets->tli_ptr}) {
    while (at < end && std::string_view(bytes).substr(at, 4) == std::string_view("LSM\x02", 4) &&
           fix_block_checksum(bytes, at, end)) {
      std::uint64_t len = 0;
      for (std::size_t i = at + 22; i < at + 26; ++i) {
        len = (len << 8) | static_cast<unsigned char>(bytes[i]);
      }
      at += 30 + len;
    }
  }
  if (offsets->index_block_ptr <= trailer_start) {
    std::uint64_t sum = offsets->checksum_of(std::string_view(bytes).substr(
        offsets->index_block_ptr, trailer_start - offsets->index_block_ptr));
    for (std::size_t i = trailer_start + 64; i-- > trailer_start + 56; sum >>= 8) {
      bytes[i] = static_cast<char>(sum & 0xff);
    }
  }
  return bytes;
}
