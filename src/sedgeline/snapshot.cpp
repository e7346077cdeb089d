#include "sedgeline/snapshot.h"

namespace sedgeline::snapshot {

Result<std::optional<brindle::Slice>> Snapshot::get(std::string_view key) const {
  return std::visit(
      [&](const tree::Tree& t) -> Result<std::optional<brindle::Slice>> {
        SEDGELINE_TRY(entry, t.get_visible_entry(key, seqno));
        if (!entry) return std::nullopt;
        return std::move(entry->value);
      },
      tree.kind);
}

}  // namespace sedgeline::snapshot
