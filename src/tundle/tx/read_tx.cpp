#include "tundle/tx/read_tx.h"

#include "sedgeline/tree/tree.h"

namespace tundle::tx::read_tx {

Result<std::optional<brindle::Slice>> ReadTransaction::get(
    const partition::TransactionalPartitionHandle& p, std::string_view key) const {
  TUNDLE_TRY(entry, p.inner().tree().get_visible_entry(key, nonce_.instant()));
  if (!entry) return std::nullopt;
  return std::move(entry->value);
}

iter::Iter ReadTransaction::iter(const partition::TransactionalPartitionHandle& p) const {
  const auto all = sedgeline::range::UserBound::unbounded();
  return iter::Iter(p.inner().tree().create_internal_range(all, all, nonce_.instant()),
                    nonce_.clone());
}

iter::Iter ReadTransaction::range(const partition::TransactionalPartitionHandle& p,
                                  std::string_view start, std::string_view end) const {
  return iter::Iter(
      p.inner().tree().create_internal_range(
          sedgeline::range::UserBound::included(brindle::Slice::from(start)),
          sedgeline::range::UserBound::excluded(brindle::Slice::from(end)), nonce_.instant()),
      nonce_.clone());
}

iter::Iter ReadTransaction::prefix(const partition::TransactionalPartitionHandle& p,
                                   std::string_view prefix) const {
  return iter::Iter(p.inner().tree().create_prefix(prefix, nonce_.instant()), nonce_.clone());
}

}  // namespace tundle::tx::read_tx
