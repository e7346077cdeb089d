#pragma once

#include <optional>
#include <string_view>

#include "tundle/iter.h"
#include "tundle/snapshot_nonce.h"
#include "tundle/tx/partition.h"

namespace tundle::tx::read_tx {

// A fixed snapshot of the whole keyspace; takes no lock and never waits for the writer.
class ReadTransaction {
 public:
  explicit ReadTransaction(snapshot_nonce::SnapshotNonce nonce) : nonce_(std::move(nonce)) {}

  // The newest value of the key below the instant; absent when there is none or it is deleted.
  Result<std::optional<brindle::Slice>> get(const partition::TransactionalPartitionHandle& p,
                                            std::string_view key) const;

  // Iterators keep the snapshot's instant open until they are dropped, even after this
  // transaction is gone.
  // Every pair, ascending by key.
  iter::Iter iter(const partition::TransactionalPartitionHandle& p) const;
  // The pairs with start <= key < end.
  iter::Iter range(const partition::TransactionalPartitionHandle& p, std::string_view start,
                   std::string_view end) const;
  // The pairs whose key starts with `prefix`.
  iter::Iter prefix(const partition::TransactionalPartitionHandle& p,
                    std::string_view prefix) const;

  sedgeline::SeqNo instant() const { return nonce_.instant(); }

 private:
  snapshot_nonce::SnapshotNonce nonce_;
};

}  // namespace tundle::tx::read_tx
