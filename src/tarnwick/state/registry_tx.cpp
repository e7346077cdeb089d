#include "tarnwick/state/registry_tx.h"

#include <atomic>

#include "tarnwick/data_dir.h"
#include "tarnwick/fatal.h"

namespace tarnwick::state {

namespace {
thread_local bool t_holding = false;
std::atomic<std::uint64_t> g_records_active{0};
std::atomic<std::uint64_t> g_records_released{0};
}  // namespace

RegistryTx::RegistryTx(const tundle::tx::keyspace::TransactionalKeyspace& keyspace, Writer writer)
    : keyspace_(&keyspace), writer_(writer) {
  if (t_holding) {
    fatal_stop("registry: beginning a write",
               "this thread already holds the registry's write transaction and would wait for "
               "itself for ever");
  }
  if (writer_ == Writer::Records) g_records_active.fetch_add(1, std::memory_order_relaxed);
  try {
    tx_.emplace(keyspace.write_tx());
  } catch (...) {
    if (writer_ == Writer::Records) g_records_active.fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
  t_holding = true;
}

RegistryTx::~RegistryTx() {
  if (!tx_) return;
  tx_.reset();
  release();
}

void RegistryTx::commit() && {
  tundle::Result<void> r = std::move(*tx_).commit();
  tx_.reset();
  release();
  if (!r) {
    const sedgeline::IoError* os = r.error().os_error();
    fatal_stop(
        "registry: committing a write",
        data_dir_failure_while_running(keyspace_->path().parent_path(),
                                       os != nullptr ? os->os_code : 0, r.error().to_string()));
  }
}

void RegistryTx::release() noexcept {
  t_holding = false;
  if (writer_ != Writer::Records) return;
  g_records_released.fetch_add(1, std::memory_order_relaxed);
  g_records_active.fetch_sub(1, std::memory_order_relaxed);
}

bool RegistryTx::held_by_this_thread() noexcept { return t_holding; }

RegistryTx::RecordWriters RegistryTx::record_writers() noexcept {
  return {g_records_active.load(std::memory_order_relaxed),
          g_records_released.load(std::memory_order_relaxed)};
}

}  // namespace tarnwick::state
