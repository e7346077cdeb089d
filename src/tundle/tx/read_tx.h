#pragma once

#include <optional>
#include <string_view>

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

  sedgeline::SeqNo instant() const { return nonce_.instant(); }

 private:
  snapshot_nonce::SnapshotNonce nonce_;
};

}  // namespace tundle::tx::read_tx
