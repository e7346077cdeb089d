/*
 * Reads one key at the snapshot's seqno, letting a blob tree do its own lookup and otherwise
 * moving the value out of the entry found.
 */
#include "sedgeline/snapshot.h"

namespace sedgeline::snapshot {

Result<std::optional<brindle::Slice>> Snapshot::get(std::string_view key) const {
  if (const auto* blob = std::get_if<blob_tree::BlobTree>(&tree.kind)) {
    return blob->get(key, seqno);
  }
  SEDGELINE_TRY(entry, std::get<tree::Tree>(tree.kind).get_visible_entry(key, seqno));
  if (!entry) return std::nullopt;
  return std::move(entry->value);
}

}  // namespace sedgeline::snapshot
