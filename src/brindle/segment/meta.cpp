/*
 * Converts a segment's summary record to bytes and back. The fixed part takes 32 bytes, the magic
 * and three u64 values; the keys follow, each behind its own u16 length, so both directions must
 * handle them in the same order.
 */
#include "brindle/segment/meta.h"

#include "brindle/coding.h"

namespace brindle::segment::meta {

void Metadata::encode_into(std::string& out) const {
  out.append(METADATA_MAGIC);
  coding::put_u64(out, item_count);
  coding::put_u64(out, compressed_bytes);
  coding::put_u64(out, total_uncompressed_bytes);
  for (const Slice* key : {&first_key, &last_key}) {
    // The length field has 16 bits, so a key must not exceed 65535 bytes.
    coding::put_u16(out, static_cast<std::uint16_t>(key->size()));
    out.append(key->view());
  }
}

Result<Metadata> Metadata::decode_from(std::string_view bytes) {
  if (bytes.size() < METADATA_MAGIC.size()) return error::io_failure(IoError::eof());
  if (bytes.substr(0, METADATA_MAGIC.size()) != METADATA_MAGIC) {
    return std::unexpected(
        error::Error::from_decode(error::DecodeError::invalid_header("SegmentMetadata")));
  }
  if (bytes.size() < 32) return error::io_failure(IoError::eof());
  Metadata m;
  m.item_count = coding::get_be(bytes.substr(8), 8);
  m.compressed_bytes = coding::get_be(bytes.substr(16), 8);
  m.total_uncompressed_bytes = coding::get_be(bytes.substr(24), 8);
  std::size_t pos = 32;
  for (Slice* key : {&m.first_key, &m.last_key}) {
    // `pos` never passes the end, so the subtraction cannot wrap. Keys of 2 and 3 bytes have their
    // lengths at 32 and 36, and the record ends at 41.
    if (bytes.size() - pos < 2) return error::io_failure(IoError::eof());
    std::size_t len = coding::get_be(bytes.substr(pos), 2);
    pos += 2;
    if (bytes.size() - pos < len) return error::io_failure(IoError::eof());
    *key = Slice::from(bytes.substr(pos, len));
    pos += len;
  }
  return m;
}

}  // namespace brindle::segment::meta
