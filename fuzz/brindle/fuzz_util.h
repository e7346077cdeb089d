#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brindle/coding.h"
#include "brindle/segment/reader.h"

// Makes the checksum of every blob record from the start of a segment file match its bytes, so
// that mutations reach the decompressor and the walk instead of stopping at the checksum.
inline void fix_checksums(std::string& file) {
  namespace reader = brindle::segment::reader;
  std::size_t pos = 0;
  while (file.size() - pos >= reader::RECORD_OVERHEAD &&
         std::string_view(file).substr(pos, 8) == reader::BLOB_MAGIC) {
    std::string_view rest = std::string_view(file).substr(pos);
    std::size_t key_len = brindle::coding::get_be(rest.substr(16), 2);
    if (rest.size() < reader::RECORD_OVERHEAD + key_len) return;
    std::size_t stored_len = brindle::coding::get_be(rest.substr(18 + key_len), 4);
    if (rest.size() - reader::RECORD_OVERHEAD - key_len < stored_len) return;
    std::uint64_t sum =
        reader::blob_checksum(rest.substr(18, key_len), rest.substr(22 + key_len, stored_len));
    std::string be;
    brindle::coding::put_u64(be, sum);
    file.replace(pos + 8, 8, be);
    pos += reader::RECORD_OVERHEAD + key_len + stored_len;
  }
}
