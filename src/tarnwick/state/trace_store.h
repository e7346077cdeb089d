#pragma once
// tarnwick::state::TraceStore: the writer of the registry's "tracing" table. Trace records are
// raised on every request, so committing each as a write transaction of its own put a journal
// write on every request's path; here they queue and one thread commits them, many per write
// transaction.
//
//   TraceStore store(keyspace, tables.tracing.partition());
//   store.push(key, value);                          // returns once queued (copied)
//   store.flush();                                   // returns once all pushed so far is stored
//
// Contract:
// - Records are committed in the order they were pushed, in batches of at most
//   Limits::max_batch_records (the writer takes all that queued and commits it batch by batch); a
//   batch is one write transaction, so after a crash or kill the table holds a prefix of the pushed
//   records, whole, and nothing else. What the table shows is key order (the record ids), as
//   before; only when it shows it changes.
// - Latency: once a record is queued, the writer lets a batch gather for at most Limits::linger
//   (cut short when the queue fills or someone flushes or waits for room), then commits it along
//   with whatever queued meanwhile. Only the push that finds the writer idle wakes it; pushes
//   while it lingers or commits do not, unless the queue is filling. A record is stored within
//   about linger plus two commits. The linger spares a wake-up of the writer, and a transaction,
//   per record when records come slowly.
// - Memory is bounded by Limits::max_queued_bytes (keys, values and their bookkeeping, counted
//   until committed). Records are copied into one byte buffer, and the writer swaps it for an
//   empty one to take what queued: a push allocates nothing once the buffers have grown to the
//   usual batch, and no record is freed on its own. The writer gives back a buffer that grew past
//   KEPT_BUFFER_BYTES, so a burst does not keep its memory. When full, push() waits for the writer
//   to make room: the history is meant to hold everything that happened, and a producer that
//   outruns the disk is slowed, not silently cut, just as when every push waited for its own
//   commit. A single record larger than the bound is taken once the queue is empty.
// - flush() waits until everything pushed before it is committed. The destructor flushes and
//   joins the writer.
// - Pushing from the writer thread (a record raised while it commits) never waits.
// - A failed commit stops the process, as every registry write does.
//
// Locks: mutex_ only, never held while committing; the writer takes the registry's write
// transaction (RegistryTx) without holding mutex_.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "tundle/tundle.h"

namespace tarnwick::state {

class TraceStore {
 public:
  struct Limits {
    std::size_t max_queued_bytes = 8 * 1024 * 1024;
    std::size_t max_batch_records = 4096;
    std::chrono::microseconds linger{1000};
  };

  TraceStore(tundle::tx::keyspace::TransactionalKeyspace keyspace,
             tundle::tx::partition::TransactionalPartitionHandle partition)
      : TraceStore(std::move(keyspace), std::move(partition), Limits{}) {}
  TraceStore(tundle::tx::keyspace::TransactionalKeyspace keyspace,
             tundle::tx::partition::TransactionalPartitionHandle partition, Limits limits);
  TraceStore(const TraceStore&) = delete;
  TraceStore& operator=(const TraceStore&) = delete;
  ~TraceStore();

  void push(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  void flush();
  // As flush(), but gives up at `deadline` and does nothing when called where waiting could never
  // end (on the writer thread, or while this thread holds the registry's write transaction): for
  // a process about to end. True when everything pushed before the call is stored.
  bool flush_until(std::chrono::steady_clock::time_point deadline);

  // The room a buffer of the queue keeps between batches; a larger one is given back.
  static constexpr std::size_t KEPT_BUFFER_BYTES = 1024 * 1024;

  // How often push() had to wait for room; for the record of a run, not for control.
  std::uint64_t full_waits() const;

 private:
  struct Sizes {
    std::size_t key = 0;
    std::size_t value = 0;
    std::size_t bytes() const { return key + value + sizeof(Sizes); }
  };
  // Records in push order: their keys and values back to back in `bytes`, their sizes in
  // `records`.
  struct Queue {
    std::vector<std::uint8_t> bytes;
    std::vector<Sizes> records;
  };

  void run();
  // Commits records [first, first + n) of `taken`, whose bytes start at `at`, as one write
  // transaction; returns their bytes as queued_bytes_ counts them and moves `at` past them.
  std::size_t commit(const Queue& taken, std::size_t first, std::size_t n, std::size_t& at);
  bool filling() const;  // under mutex_

  tundle::tx::keyspace::TransactionalKeyspace keyspace_;
  tundle::tx::partition::TransactionalPartitionHandle partition_;
  const Limits limits_;

  mutable std::mutex mutex_;
  std::condition_variable work_;    // the writer waits for records or the close
  std::condition_variable room_;    // pushers wait for room
  std::condition_variable stored_;  // flushers wait for committed_
  Queue queue_;                     // not yet taken by the writer
  std::size_t queued_bytes_ = 0;    // of everything pushed and not yet committed
  std::uint64_t pushed_ = 0;
  std::uint64_t committed_ = 0;
  std::uint64_t full_waits_ = 0;
  std::size_t waiters_ = 0;   // flushers and pushers waiting for room
  bool writer_idle_ = false;  // the writer waits for a first record and no push has woken it
  bool closing_ = false;
  std::thread writer_;  // last: starts once everything it uses exists
};

}  // namespace tarnwick::state
