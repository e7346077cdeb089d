/*
 * Appends batch markers to a buffer that the caller owns and that is not cleared here, so a batch
 * comes from one start, its items and one end, in that order.
 */
#include "tundle/journal/marker.h"

#include "sedgeline/coding.h"
#include "tundle/version.h"

namespace tundle::journal::marker {

void encode_start(std::string& out, std::uint32_t item_count, sedgeline::SeqNo seqno) {
  sedgeline::coding::ByteWriter w(out);
  w.u8(START);
  w.u32(item_count);
  w.u64(seqno);
  w.u8(0);
  w.u8(0);
}

void encode_item(std::string& out, const batch::item::Item& item) {
  encode_item_head(out, item);
  out.append(item.value.view());
}

void encode_item_head(std::string& out, const batch::item::Item& item) {
  sedgeline::coding::ByteWriter w(out);
  w.u8(ITEM);
  w.u8(static_cast<std::uint8_t>(item.value_type));
  // The casts drop high bits, so a name must fit 255 bytes and a key 65535, or the lengths would
  // disagree with the bytes after them.
  w.u8(static_cast<std::uint8_t>(item.partition.size()));
  w.bytes(item.partition.view());
  w.u16(static_cast<std::uint16_t>(item.key.size()));
  w.bytes(item.key.view());
  w.u32(static_cast<std::uint32_t>(item.value.size()));
}

void encode_end(std::string& out, std::uint64_t checksum) {
  sedgeline::coding::ByteWriter w(out);
  w.u8(END);
  w.u64(checksum);
  version::write_file_header(version::Version::V2, out);
}

}  // namespace tundle::journal::marker
