#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "tundle/keyspace.h"
#include "tundle/tx/partition.h"

namespace tundle::tx::write::single_writer {
class WriteTransaction;
}
namespace tundle::tx::read_tx {
class ReadTransaction;
}

namespace tundle::tx::keyspace {

// The database handle: a keyspace whose writes go through one write transaction at a time.
// Copies share the keyspace and its transaction lock.
class TransactionalKeyspace {
 public:
  static Result<TransactionalKeyspace> open(config::Config config);

  Result<partition::TransactionalPartitionHandle> open_partition(
      std::string_view name, const tundle::partition::options::CreateOptions& options = {});

  // Waits while another write transaction exists, then opens a snapshot at the current seqno.
  write::single_writer::WriteTransaction write_tx() const;
  // Opens a snapshot at the current seqno; takes no lock.
  read_tx::ReadTransaction read_tx() const;

  // The keyspace's folder, absolute.
  const std::filesystem::path& path() const { return inner()->config().path(); }

  const tundle::keyspace::Keyspace& keyspace() const { return keyspace_; }
  const std::shared_ptr<tundle::keyspace::KeyspaceInner>& inner() const {
    return keyspace_.inner();
  }

 private:
  explicit TransactionalKeyspace(tundle::keyspace::Keyspace keyspace)
      : keyspace_(std::move(keyspace)), tx_lock_(std::make_shared<std::mutex>()) {}

  tundle::keyspace::Keyspace keyspace_;
  std::shared_ptr<std::mutex> tx_lock_;
};

}  // namespace tundle::tx::keyspace
