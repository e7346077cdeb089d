#pragma once

#include <memory>
#include <mutex>

#include "tundle/keyspace.h"
#include "tundle/partition/handle.h"

namespace tundle::tx::partition {

// The handle of one partition as transactions use it; it keeps its keyspace open.
class TransactionalPartitionHandle {
 public:
  TransactionalPartitionHandle(tundle::partition::PartitionHandle inner,
                               tundle::keyspace::Keyspace keyspace,
                               std::shared_ptr<std::mutex> tx_lock)
      : inner_(std::move(inner)), keyspace_(std::move(keyspace)), tx_lock_(std::move(tx_lock)) {}

  const tundle::partition::PartitionHandle& inner() const { return inner_; }
  const std::string& name() const { return inner_.name(); }

 private:
  tundle::partition::PartitionHandle inner_;
  tundle::keyspace::Keyspace keyspace_;
  std::shared_ptr<std::mutex> tx_lock_;
};

}  // namespace tundle::tx::partition
