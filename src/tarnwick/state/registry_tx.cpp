#include "tarnwick/state/registry_tx.h"

#include "tarnwick/fatal.h"

namespace tarnwick::state {

namespace {
thread_local bool t_holding = false;
}

RegistryTx::RegistryTx(const tundle::tx::keyspace::TransactionalKeyspace& keyspace) {
  if (t_holding) {
    fatal_stop("registry: beginning a write",
               "this thread already holds the registry's write transaction and would wait for "
               "itself for ever");
  }
  tx_.emplace(keyspace.write_tx());
  t_holding = true;
}

RegistryTx::~RegistryTx() {
  if (!tx_) return;
  tx_.reset();
  t_holding = false;
}

void RegistryTx::commit() && {
  tundle::Result<void> r = std::move(*tx_).commit();
  tx_.reset();
  t_holding = false;
  if (!r) fatal_stop("registry: committing a write", r.error().to_string());
}

bool RegistryTx::held_by_this_thread() noexcept { return t_holding; }

}  // namespace tarnwick::state
