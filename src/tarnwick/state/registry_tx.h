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
//
// A task on the runtime's workers writes through commit_from_task: a thread of the runtime that
// waited there for the database to make room (its write buffer or journals over budget, which a
// failing disk can make last for ever) would hold up every task queued behind it, and with all of
// them waiting, the APIs' reads and the stop too.

#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "rt/awaitable.h"
#include "rt/sleep.h"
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
  // A records' writer that must not block its thread while writes are halted: then it begins
  // nothing, and halted() says how long to pause before trying again. It still waits for the
  // transaction, which nobody holds through a wait for room.
  struct UnlessHalted {};
  RegistryTx(const tundle::tx::keyspace::TransactionalKeyspace& keyspace, UnlessHalted);
  RegistryTx(const RegistryTx&) = delete;
  RegistryTx& operator=(const RegistryTx&) = delete;
  // Drops the transaction uncommitted if commit() was not called.
  ~RegistryTx();

  std::optional<std::chrono::milliseconds> halted() const { return halted_; }
  tundle::tx::write::single_writer::WriteTransaction& tx() { return *tx_; }

  // Commits and releases the transaction; a failed commit stops the process, saying what to
  // change when the data directory cannot be written or its file system is full.
  void commit() &&;
  // Publishes the batch and releases the transaction; the throttle the commit owes is left to the
  // caller (next_pause). A failure stops the process, as in commit().
  tundle::tx::write::stall::Throttle publish() &&;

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
  std::optional<std::chrono::milliseconds> halted_;
  const Writer writer_;
};

// The next pause of a commit's throttle (Throttle::next) in `keyspace`, none once it is over. A
// throttle that fails (the journal failed meanwhile, so the batch is not acknowledged) stops the
// process, as a failed commit does.
std::optional<std::chrono::nanoseconds> next_pause(
    const tundle::tx::keyspace::TransactionalKeyspace& keyspace,
    tundle::tx::write::stall::Throttle& throttle);

// Runs `fill` in a write transaction of the registry and commits it, from a task of the runtime:
// while writes are halted the task pauses and tries again, holding no thread; then it waits for
// the transaction (held by no writer through a wait) and pauses as its commit throttles it. So a
// stalled database holds up its writers, never the runtime's threads.
//
// `fill` runs once, under the transaction: it reads and buffers writes, raises no span or event
// and never waits; its result is the call's. The call completes once the batch is committed and
// acknowledged; failures stop the process, as commit() does. Cancelled, the call leaves nothing
// written (it was paused before beginning) or the whole batch (it was being throttled). A coroutine
// passes a named `fill`, moved: g++ 12 may destroy a temporary passed to a coroutine twice.
template <class Fill, class R = std::invoke_result_t<
                          Fill&, tundle::tx::write::single_writer::WriteTransaction&>>
rt::awaitable<R> commit_from_task(const tundle::tx::keyspace::TransactionalKeyspace& keyspace,
                                  Fill fill) {
  for (;;) {
    std::optional<tundle::tx::write::stall::Throttle> throttle;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    std::chrono::milliseconds pause{};
    {
      RegistryTx write(keyspace, RegistryTx::UnlessHalted{});
      if (const auto halted = write.halted()) {
        pause = *halted;
      } else {
        if constexpr (std::is_void_v<R>) {
          fill(write.tx());
        } else {
          result.emplace(fill(write.tx()));
        }
        throttle.emplace(std::move(write).publish());
      }
    }
    if (!throttle) {
      co_await rt::sleep(pause);
      continue;
    }
    while (const auto throttled = next_pause(keyspace, *throttle)) co_await rt::sleep(*throttled);
    if constexpr (std::is_void_v<R>) {
      co_return;
    } else {
      co_return std::move(*result);
    }
  }
}

}  // namespace tarnwick::state
