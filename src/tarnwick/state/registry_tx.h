#pragma once
// The registry's write transaction: the keyspace's single write transaction, marked on the thread
// that holds it.
//
// Storing a trace record takes this same transaction, so a span or event raised by a thread that
// holds it would wait for itself for ever. The mark turns that mistake into an explained stop: a
// second registry write, or a trace record, begun on a thread that already holds the transaction
// ends the process with a message saying so.

#include <optional>

#include "tundle/tundle.h"

namespace tarnwick::state {

class RegistryTx {
 public:
  // Waits for the write transaction; stops the process when this thread already holds it.
  explicit RegistryTx(const tundle::tx::keyspace::TransactionalKeyspace& keyspace);
  RegistryTx(const RegistryTx&) = delete;
  RegistryTx& operator=(const RegistryTx&) = delete;
  // Drops the transaction uncommitted if commit() was not called.
  ~RegistryTx();

  tundle::tx::write::single_writer::WriteTransaction& tx() { return *tx_; }

  // Commits and releases the transaction; a failed commit stops the process.
  void commit() &&;

  static bool held_by_this_thread() noexcept;

 private:
  std::optional<tundle::tx::write::single_writer::WriteTransaction> tx_;
};

}  // namespace tarnwick::state
