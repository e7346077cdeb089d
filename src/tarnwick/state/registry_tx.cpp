/*
 * Takes and gives back the keyspace's write transaction, keeping a per-thread mark and two
 * process-wide counts in step with it. Both constructors refuse a thread already marked, count a
 * records' writer before it waits, and set the mark once the transaction is theirs. commit(),
 * publish() or the destructor drops the transaction first and then calls release(), which clears
 * the mark and the count. An empty tx_ tells the destructor that nothing is left to undo.
 */
#include "tarnwick/state/registry_tx.h"

#include <atomic>

#include "tarnwick/data_dir.h"
#include "tarnwick/fatal.h"

namespace tarnwick::state {

namespace {
thread_local bool t_holding = false;
std::atomic<std::uint64_t> g_records_active{0};
std::atomic<std::uint64_t> g_records_released{0};

void refuse_a_second_on_this_thread() {
  if (!t_holding) return;
  fatal_stop("registry: beginning a write",
             "this thread already holds the registry's write transaction and would wait for "
             "itself for ever");
}

// A write the database failed is not acknowledged: the process stops, saying what to change when
// the data directory cannot be written or its file system is full.
[[noreturn]] void stop_for(const tundle::tx::keyspace::TransactionalKeyspace& keyspace,
                           const tundle::error::Error& error) {
  // Null when the error carries no operating system error; the code passed on is then 0.
  const sedgeline::IoError* os = error.os_error();
  fatal_stop("registry: committing a write",
             data_dir_failure_while_running(keyspace.path().parent_path(),
                                            os != nullptr ? os->os_code : 0, error.to_string()));
}
}  // namespace

RegistryTx::RegistryTx(const tundle::tx::keyspace::TransactionalKeyspace& keyspace, Writer writer)
    : keyspace_(&keyspace), writer_(writer) {
  refuse_a_second_on_this_thread();
  if (writer_ == Writer::Records) g_records_active.fetch_add(1, std::memory_order_relaxed);
  try {
    tx_.emplace(keyspace.write_tx());
  } catch (...) {
    // No destructor runs for an object whose constructor threw, so the count is given back here.
    if (writer_ == Writer::Records) g_records_active.fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
  t_holding = true;
}

RegistryTx::RegistryTx(const tundle::tx::keyspace::TransactionalKeyspace& keyspace, UnlessHalted)
    : keyspace_(&keyspace), writer_(Writer::Records) {
  refuse_a_second_on_this_thread();
  g_records_active.fetch_add(1, std::memory_order_relaxed);
  auto tx = keyspace.try_write_tx();
  if (!tx) {
    // tx_ stays empty, so the destructor will not call release(): the count is given back here,
    // and the released count stays as it was.
    halted_ = tx.error();
    g_records_active.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  tx_.emplace(std::move(*tx));
  t_holding = true;
}

RegistryTx::~RegistryTx() {
  if (!tx_) return;
  tx_.reset();
  release();
}

void RegistryTx::commit() && {
  tundle::Result<void> r = std::move(*tx_).commit();
  // A moved-from transaction still fills the optional: without this reset the destructor would
  // release again, and an active count of 0 would wrap round.
  tx_.reset();
  release();
  if (!r) stop_for(*keyspace_, r.error());
}

tundle::tx::write::stall::Throttle RegistryTx::publish() && {
  tundle::Result<tundle::tx::write::stall::Throttle> r = std::move(*tx_).publish();
  // Let go before the throttle is returned, so the caller's pauses hold up no other writer.
  tx_.reset();
  release();
  if (!r) stop_for(*keyspace_, r.error());
  return std::move(*r);
}

std::optional<std::chrono::nanoseconds> next_pause(
    const tundle::tx::keyspace::TransactionalKeyspace& keyspace,
    tundle::tx::write::stall::Throttle& throttle) {
  tundle::Result<std::optional<std::chrono::nanoseconds>> pause = throttle.next();
  if (!pause) stop_for(keyspace, pause.error());
  return *pause;
}

void RegistryTx::release() noexcept {
  t_holding = false;
  // A trace batch was never counted, so only its mark is cleared.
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
