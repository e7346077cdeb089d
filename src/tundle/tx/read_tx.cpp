/*
 * Serves point reads and scans at one fixed instant, which each call passes down to the partition.
 * A lookup borrows the transaction's own nonce, while an iterator takes a clone because it may
 * outlive the transaction.
 */
#include "tundle/tx/read_tx.h"

#include "tundle/partition/partition.h"

namespace tundle::tx::read_tx {

Result<std::optional<brindle::Slice>> ReadTransaction::get(
    const partition::TransactionalPartitionHandle& p, std::string_view key) const {
  // The instant is exclusive: with writes at seqnos 0 and 1, instant 1 finds the first value and
  // instant 2 the second.
  return p.inner().get(key, nonce_.instant());
}

iter::Iter ReadTransaction::iter(const partition::TransactionalPartitionHandle& p) const {
  const auto all = sedgeline::range::UserBound::unbounded();
  return iter::Iter(p.inner().any_tree().create_range(all, all, nonce_.instant()), nonce_.clone(),
                    p.name());
}

// Adjacent ranges sharing a bound don't overlap: of "a" to "m" and "m" to "z", only the second
// yields "m".
iter::Iter ReadTransaction::range(const partition::TransactionalPartitionHandle& p,
                                  std::string_view start, std::string_view end) const {
  return iter::Iter(
      p.inner().any_tree().create_range(
          sedgeline::range::UserBound::included(brindle::Slice::from(start)),
          sedgeline::range::UserBound::excluded(brindle::Slice::from(end)), nonce_.instant()),
      nonce_.clone(), p.name());
}

iter::Iter ReadTransaction::prefix(const partition::TransactionalPartitionHandle& p,
                                   std::string_view prefix) const {
  return iter::Iter(p.inner().any_tree().create_prefix(prefix, nonce_.instant()), nonce_.clone(),
                    p.name());
}

}  // namespace tundle::tx::read_tx
