/*
 * Reads an index entry in two steps: finds the version visible at the sequence number, then
 * decodes its bytes into an inline value or a pointer.
 */
#include "sedgeline/blob_tree/index.h"

namespace sedgeline::blob_tree::index {

Result<std::optional<value::MaybeInlineValue>> IndexTree::get_internal_with_seqno(
    std::string_view key, SeqNo seqno) const {
  SEDGELINE_TRY(entry, get_visible_entry(key, seqno));
  if (!entry) return std::nullopt;
  coding::ByteReader r(entry->value);
  SEDGELINE_TRY(decoded, value::MaybeInlineValue::decode_from(r));
  return decoded;
}

}  // namespace sedgeline::blob_tree::index
