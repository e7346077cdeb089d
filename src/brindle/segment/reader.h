#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "brindle/compression.h"
#include "brindle/error.h"
#include "fsio/file_system.h"

namespace brindle::segment::reader {

inline constexpr std::string_view BLOB_MAGIC{"VLGBLOB\x01", 8};
// Bytes of a blob record besides its key and stored value.
inline constexpr std::uint64_t RECORD_OVERHEAD = 22;
// Reads go through a buffer of this size.
inline constexpr std::size_t READ_BUFFER_SIZE = 8192;

struct Blob {
  Slice key;
  Slice value;        // decompressed
  std::uint64_t end;  // file offset just past the record: where the next one starts
};

// XXH3-64 (seed 0) over a blob's key followed by its stored value bytes.
std::uint64_t blob_checksum(std::string_view key, std::string_view stored);

// Reads the blob record at `offset` of a segment file whose blob records end at `data_end`.
//
// Absent when the metadata record starts there, or when the file ends inside the checksum, the
// key length or the stored length. An I/O error when the file ends inside the magic, the key or
// the stored value, or when the key or value would run past `data_end` (no length is trusted
// beyond the file's data region). `Decode` with InvalidHeader("Blob") for any other magic or
// an offset past the data region; InvalidChecksum when the bytes do not match their checksum;
// `Decompress` when the compressor refuses them or they would expand beyond `max_value_size`.
Result<std::optional<Blob>> read_blob(fsio::ReadFile& file, std::uint64_t offset,
                                      std::uint64_t data_end,
                                      const compression::Compressor* compressor,
                                      std::uint64_t max_value_size);

}  // namespace brindle::segment::reader
