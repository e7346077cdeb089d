#pragma once
// The registry's write transaction: the keyspace's single write transaction, marked on the thread
// that holds it.
//
// Storing a trace record takes this same transaction, so a span or event raised by a thread that
// holds it would wait for itself for ever. The mark turns that mistake into an explained stop: a
// second registry write, or a trace record, begun on a thread that already holds the transaction
// ends the process with a message saying so.
//
// The records' writers also count themselves while they wait for or hold the transaction, so that
// the trace store can keep its batches out of their way.

#include <cstdint>
#include <optional>

#include "tundle/tundle.h"

namespace tarnwick::state {

class RegistryTx {
 public:
  // Whose write it is: the registry's records (devices, the history, certificates), or the trace
  // store's batches, which give way to the records' writes (see TraceStore).
  enum class Writer : std::uint8_t { Records, Traces };

  // Waits for the write transaction; stops the process when this thread already holds it.
  explicit RegistryTx(const tundle::tx::keyspace::TransactionalKeyspace& keyspace,
                      Writer writer = Writer::Records);
  RegistryTx(const RegistryTx&) = delete;
  RegistryTx& operator=(const RegistryTx&) = delete;
  // Drops the transaction uncommitted if commit() was not called.
  ~RegistryTx();

  tundle::tx::write::single_writer::WriteTransaction& tx() { return *tx_; }

  // Commits and releases the transaction; a failed commit stops the process, saying what to
  // change when the data directory cannot be written or its file system is full.
  void commit() &&;

  static bool held_by_this_thread() noexcept;

  // The records' writers of the process (every registry's): how many wait for or hold the
  // transaction now, and how many have released it so far. Read one after the other, not as one.
  struct RecordWriters {
    std::uint64_t active = 0;
    std::uint64_t released = 0;
  };
  static RecordWriters record_writers() noexcept;

 private:
  void release() noexcept;

  const tundle::tx::keyspace::TransactionalKeyspace* keyspace_;  // the database in `db` of the
                                                                 // data directory
  std::optional<tundle::tx::write::single_writer::WriteTransaction> tx_;
  const Writer writer_;
};

}  // namespace tarnwick::state
