#include "tundle/tx/read_tx.h"

#include "sedgeline/tree/tree.h"

namespace tundle::tx::read_tx {

Result<std::optional<brindle::Slice>> ReadTransaction::get(
    const partition::TransactionalPartitionHandle& p, std::string_view key) const {
  TUNDLE_TRY(entry, p.inner().tree().get_visible_entry(key, nonce_.instant()));
  if (!entry) return std::nullopt;
  return std::move(entry->value);
}

}  // namespace tundle::tx::read_tx
