#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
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

  // Waits while another write transaction exists and while writes are halted (write_halt), then
  // opens a snapshot at the current seqno. Room is looked for under the lock, and a writer that
  // finds none lets the lock go before it waits: nobody holds the lock through a wait for room,
  // so it is only ever held for one writer's reads, writes and publishing (see
  // WriteTransaction::commit).
  write::single_writer::WriteTransaction write_tx() const;
  // As write_tx, for a writer that must not block its thread through a halt (a task of an
  // asynchronous runtime): while writes are halted it begins nothing and returns the pause before
  // trying again. It still waits for the lock, which nobody holds through a wait for room.
  std::expected<write::single_writer::WriteTransaction, std::chrono::milliseconds> try_write_tx()
      const;
  // Whether writes are halted: the write buffer or the sealed journals are over their budget
  // until the background threads make room (which a failing disk may never let them do). The
  // pause before asking again; none when a writer may go, or when the journal is poisoned (a
  // commit then fails at once).
  std::optional<std::chrono::milliseconds> write_halt() const;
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
