/*
 * Turns the value of an index entry into bytes and back. A tag byte comes first and decides which
 * fields follow, so writer and reader must agree on tags and field order.
 */
#include "sedgeline/blob_tree/value.h"

namespace sedgeline::blob_tree::value {

namespace {
constexpr std::uint8_t TAG_INLINE = 0;
constexpr std::uint8_t TAG_INDIRECT = 1;
}  // namespace

void MaybeInlineValue::encode_into(coding::ByteWriter& w) const {
  if (const brindle::Slice* bytes = inline_bytes()) {
    w.u8(TAG_INLINE);
    w.varint(bytes->size());
    w.bytes(bytes->view());
    return;
  }
  // There are two alternatives, so a value that is not inline holds an Indirect.
  const Indirect& i = *indirect_value();
  w.u8(TAG_INDIRECT);
  w.varint(i.handle.offset);
  w.varint(i.handle.segment_id);
  w.varint(i.size);
}

coding::DecodeResult<MaybeInlineValue> MaybeInlineValue::decode_from(coding::ByteReader& r) {
  SEDGELINE_TRY(tag, r.u8());
  switch (tag) {
    case TAG_INLINE: {
      SEDGELINE_TRY(len, r.varint(32));
      SEDGELINE_TRY(bytes, r.slice(len));
      return inline_value(std::move(bytes));
    }
    case TAG_INDIRECT: {
      SEDGELINE_TRY(offset, r.varint());
      SEDGELINE_TRY(segment_id, r.varint());
      SEDGELINE_TRY(size, r.varint(32));
      return indirect({segment_id, offset}, static_cast<std::uint32_t>(size));
    }
    default:
      return std::unexpected(coding::DecodeError::invalid_tag("MaybeInlineValue", tag));
  }
}

// Writes the bytes encode_into gives for an inline value, without needing a Slice first; a change
// to one layout must be made in both.
brindle::Slice encode_inline(std::string_view user_value) {
  std::string out;
  coding::ByteWriter w(out);
  w.u8(TAG_INLINE);
  w.varint(user_value.size());
  w.bytes(user_value);
  return brindle::Slice::from(out);
}

}  // namespace sedgeline::blob_tree::value
