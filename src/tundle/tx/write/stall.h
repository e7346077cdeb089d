#pragma once
// How the keyspace holds its writers back while the background threads catch up. A halt keeps
// writers from starting while the write buffer or the journals are over their budget
// (write_halt); once a commit has published its batch, its throttle seals a full memtable and
// pauses the writer, once (a stall) or until a budget is met again (a halt: Throttle).
//
//   Throttle throttle = ...;              // WriteTransaction::publish: the lock is free again
//   for (;;) {
//     auto pause = throttle.next();       // an error: the batch is not acknowledged
//     if (!pause || !*pause) break;
//     pause_for(**pause);                 // a thread's sleep, or a task's
//   }
//
// Ordering: a writer looks for room under the transaction lock and lets the lock go before it
// waits; its throttle runs once the lock is free. So no writer waits for room while holding the
// lock, and one that need not wait (a writer of another partition than a crowded level 0) is
// never held up by one that does.
//
// Cancellation: a throttle given up halfway skips the writer's pauses and its last look at the
// journal, so its caller does not learn whether the batch stands. Nothing here blocks but a seal
// (a journal rotation).
//
// Misuse: a throttle keeps the keyspace's inner parts, not its threads. It ends, without error,
// once the keyspace is stopping, and with the Poisoned error once the journal is poisoned, at
// whatever step: no halt outlasts a journal that failed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tundle/error.h"
#include "tundle/keyspace_inner.h"
#include "tundle/partition/handle.h"

namespace tundle::tx::write::stall {

using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// A plain thread sleep.
void thread_sleep(std::chrono::nanoseconds d);

// Level-0 stall per level-0 segment count from 20 to 31.
inline constexpr std::chrono::nanoseconds L0_DELAY[12] = {
    std::chrono::nanoseconds(10'000),  std::chrono::nanoseconds(20'000),
    std::chrono::nanoseconds(30'000),  std::chrono::nanoseconds(40'000),
    std::chrono::nanoseconds(50'000),  std::chrono::nanoseconds(60'000),
    std::chrono::nanoseconds(70'000),  std::chrono::nanoseconds(80'000),
    std::chrono::nanoseconds(100'000), std::chrono::nanoseconds(200'000),
    std::chrono::nanoseconds(500'000), std::chrono::nanoseconds(1'000'000)};

// Whether writes are halted: the write buffer or the journals (the active one included) are over
// their budget, and no write transaction may start until the background threads have made room.
// The pause before asking again; none when a writer may go, and also once the journal is poisoned
// or the keyspace is stopping (a commit then fails, or nothing is left to wait for).
std::optional<std::chrono::milliseconds> write_halt(tundle::keyspace::KeyspaceInner& keyspace);

// What a commit owes once its batch is published, for each partition it touched: seal the active
// memtable when it is over its size, then pause while the journal, level 0 of the partition's tree
// or the write buffer are over their thresholds. A default-made one owes nothing.
class Throttle {
 public:
  Throttle() = default;
  Throttle(std::shared_ptr<tundle::keyspace::KeyspaceInner> keyspace,
           std::vector<tundle::partition::PartitionHandle> touched)
      : keyspace_(std::move(keyspace)), touched_(std::move(touched)) {}

  // Does the work up to the next pause (a seal is done here) and returns that pause; none once
  // the throttle is over and the commit stands. The Poisoned error once the journal is poisoned:
  // a journal that failed after the batch was written (a rotation's sync in a seal, the syncer's)
  // may have lost it, so the commit is not acknowledged.
  Result<std::optional<std::chrono::nanoseconds>> next();
  // Runs it to its end on this thread.
  Result<void> run(const Sleeper& sleep);

 private:
  enum class Step : std::uint8_t {
    Memtable,
    JournalHalt,
    Level0Halt,
    Level0Stall,
    WriteBuffer,
    WriteBufferHalt
  };

  std::shared_ptr<tundle::keyspace::KeyspaceInner> keyspace_;  // null: owes nothing
  std::vector<tundle::partition::PartitionHandle> touched_;
  std::size_t at_ = 0;  // the partition of touched_ being throttled for
  Step step_ = Step::Memtable;
};

}  // namespace tundle::tx::write::stall
