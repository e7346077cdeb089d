/*
 * Starts transactions over one shared keyspace. A write transaction takes the mutex and carries it
 * away, so one exists at a time, while a read transaction takes only a snapshot. Both hold the
 * snapshot tracker's current instant through a nonce.
 */
#include "tundle/tx/keyspace.h"

#include "tundle/tx/read_tx.h"
#include "tundle/tx/write/single_writer.h"

namespace tundle::tx::keyspace {

Result<TransactionalKeyspace> TransactionalKeyspace::open(config::Config config) {
  TUNDLE_TRY(keyspace, tundle::keyspace::Keyspace::open(std::move(config)));
  return TransactionalKeyspace(std::move(keyspace));
}

Result<partition::TransactionalPartitionHandle> TransactionalKeyspace::open_partition(
    std::string_view name, const tundle::partition::options::CreateOptions& options) {
  TUNDLE_TRY(handle, keyspace_.open_partition(name, options));
  return partition::TransactionalPartitionHandle(std::move(handle), keyspace_, tx_lock_);
}

write::single_writer::WriteTransaction TransactionalKeyspace::write_tx() const {
  for (;;) {
    auto tx = try_write_tx();
    if (tx) return std::move(*tx);
    // The failed attempt dropped its lock on returning, so other writers can try during this
    // sleep.
    write::stall::thread_sleep(tx.error());
  }
}

std::expected<write::single_writer::WriteTransaction, std::chrono::milliseconds>
TransactionalKeyspace::try_write_tx() const {
  std::unique_lock lock(*tx_lock_);
  // Under the lock: no commit can use up the room between this look and this writer's own.
  if (auto pause = write_halt()) return std::unexpected(*pause);
  // Taken after the lock, so the snapshot includes the previous writer's commit; taken earlier, it
  // could miss that commit and read stale values.
  auto nonce = snapshot_nonce::SnapshotNonce::current(inner()->snapshot_tracker());
  std::optional<journal::writer::PersistMode> durability;
  // With manual persistence the mode stays empty, and a commit leaves its batch in the journal
  // writer's buffer.
  if (!inner()->config().manual_journal_persist()) {
    durability = journal::writer::PersistMode::Buffer;
  }
  // The lock moves into the transaction, so dropping that without a commit also lets the next
  // writer in.
  return write::single_writer::WriteTransaction(
      write::BaseTransaction(*this, std::move(nonce), durability), std::move(lock));
}

std::optional<std::chrono::milliseconds> TransactionalKeyspace::write_halt() const {
  return write::stall::write_halt(*inner());
}

read_tx::ReadTransaction TransactionalKeyspace::read_tx() const {
  return read_tx::ReadTransaction(
      snapshot_nonce::SnapshotNonce::current(inner()->snapshot_tracker()));
}

}  // namespace tundle::tx::keyspace
