#pragma once
// tarnwick::state::TraceStore: the writer of the registry's "tracing" table. Trace records are
// raised on every request and every frame, so committing each as a write transaction of its own put
// a journal write on every request's path; here they queue and one thread commits them, many per
// write transaction. The history's rows come first: the store takes the registry's write
// transaction only when they leave it alone, and drops its own records rather than hold them up.
//
//   TraceStore store(keyspace, tables.tracing.partition());
//   if (store.admit()) store.push(key, value);       // never waits; false: dropped, counted
//   store.flush();                                   // returns once all pushed so far is stored
//
// Contract:
// - Records are committed in the order they were pushed, in batches of at most
//   Limits::max_batch_records; a batch is one write transaction, so after a crash or kill the
//   table holds a prefix of the pushed records, whole, and nothing else. What the table shows is
//   key order (the record ids).
// - Latency: once a record is queued, the writer lets a batch gather for at most Limits::linger
//   (cut short when the queue fills or someone flushes), then commits it along with whatever
//   queued meanwhile. Only the push that finds the writer idle wakes it, or the one that makes
//   the queue start to fill.
// - The records' writers first (RegistryTx::Writer::Records: the history, devices). Before each
//   batch the writer waits until none of them has waited for or held the registry's write
//   transaction for Limits::quiet, but no longer than Limits::yield_factor times as long as its
//   last batch held the transaction: a recorder that commits row after row waits for at most one
//   batch now and then, and the store still gets its share of the time (1 / (1 + yield_factor))
//   to store what it can. Closing skips the wait.
// - Bounded, and never waiting: the queue holds at most Limits::max_queued_bytes (keys, values and
//   their bookkeeping, counted until committed). A push that finds no room drops its record, and
//   from then on the store drops every record (admit() says so before a record is even built)
//   until its writer has brought the queue down to half the bound: the records it still keeps
//   then come in runs, not one in many. Every drop is counted, and the count is stored as a record
//   of its own, a WARN event "Lost some trace records: the store fell behind" with the field
//   `lost`, queued whenever the writer takes the queue (and by a flush), under an id taken then.
//   When the store keeps up, nothing is dropped. A single record larger than the bound is taken
//   when the queue is empty.
// - Records are copied into one byte buffer, and the writer swaps it for an empty one to take what
//   queued: a push allocates nothing once the buffers have grown to the usual batch. The writer
//   gives back a buffer that grew past KEPT_BUFFER_BYTES. A batch goes to the database as one
//   block that all its keys and values share.
// - flush() waits until everything pushed before it, and the count of the records dropped before
//   it, is committed; while the history writes, that takes the store's share of the time. The
//   destructor flushes and joins the writer.
// - A failed commit stops the process, as every registry write does.
//
// Locks: mutex_ only, never held while committing; the writer takes the registry's write
// transaction (RegistryTx) without holding mutex_. A flush with a deadline asks the database
// whether its writes are halted under mutex_ (the database's own locks never lead back here).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "tundle/tundle.h"

namespace tarnwick::state {

class TraceStore {
 public:
  struct Limits {
    std::size_t max_queued_bytes = 1024 * 1024;
    std::size_t max_batch_records = 256;
    std::chrono::microseconds linger{1000};
    std::chrono::microseconds quiet{200};
    unsigned yield_factor = 15;
  };

  TraceStore(tundle::tx::keyspace::TransactionalKeyspace keyspace,
             tundle::tx::partition::TransactionalPartitionHandle partition)
      : TraceStore(std::move(keyspace), std::move(partition), Limits{}) {}
  TraceStore(tundle::tx::keyspace::TransactionalKeyspace keyspace,
             tundle::tx::partition::TransactionalPartitionHandle partition, Limits limits);
  TraceStore(const TraceStore&) = delete;
  TraceStore& operator=(const TraceStore&) = delete;
  ~TraceStore();

  // False while the store drops records: the caller builds none, and the record is counted as
  // dropped. One relaxed load while the store keeps up.
  bool admit() noexcept {
    if (!dropping_.load(std::memory_order_relaxed)) return true;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Queues a copy of the record; false when it was dropped (and counted) instead.
  bool push(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  void flush();
  // As flush(), but gives up at `deadline`, or as soon as the database halts its writes (nothing
  // is stored until it has made room, which a failing disk may never let it do), and does nothing
  // when called where waiting could never end (on the writer thread, or while this thread holds
  // the registry's write transaction): for a process about to end. True when everything pushed
  // before the call is stored.
  bool flush_until(std::chrono::steady_clock::time_point deadline);

  // The room a buffer of the queue keeps between batches; a larger one is given back.
  static constexpr std::size_t KEPT_BUFFER_BYTES = 1024 * 1024;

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
  // Under mutex_: appends a record to the queue, counted as pushed.
  void enqueue(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  // Under mutex_: queues the record of the drops counted so far, if any.
  void note_drops();
  // Waits until everything pushed before the call, and the drops counted so far, is stored, or
  // until `deadline`; false when the deadline came first.
  bool wait_stored(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Under mutex_ (released while it waits): returns when the writer may take the transaction.
  void wait_for_turn(std::unique_lock<std::mutex>& lock);
  // Commits records [first, first + n) of `taken`, whose bytes start at `at`, as one write
  // transaction; returns their bytes as queued_bytes_ counts them and moves `at` past them.
  std::size_t commit(const Queue& taken, std::size_t first, std::size_t n, std::size_t& at);
  bool filling() const;  // under mutex_

  tundle::tx::keyspace::TransactionalKeyspace keyspace_;
  tundle::tx::partition::TransactionalPartitionHandle partition_;
  const Limits limits_;

  std::atomic<bool> dropping_{false};
  std::atomic<std::uint64_t> dropped_{0};  // not yet noted

  mutable std::mutex mutex_;
  std::condition_variable work_;    // the writer waits for records, its turn or the close
  std::condition_variable stored_;  // flushers wait for committed_
  Queue queue_;                     // not yet taken by the writer
  std::size_t queued_bytes_ = 0;    // of everything pushed and not yet committed
  std::uint64_t pushed_ = 0;
  std::uint64_t committed_ = 0;
  std::size_t waiters_ = 0;   // flushers
  bool writer_idle_ = false;  // the writer waits for a first record and no push has woken it
  bool closing_ = false;

  // The writer's own, for its turn: the records' writers' release count after its last commit,
  // the count it saw last and when it first saw it (or saw a writer active), and when its last
  // batch ended and how long it held the transaction.
  std::uint64_t released_after_last_ = 0;
  std::uint64_t seen_released_ = 0;
  std::chrono::steady_clock::time_point seen_at_;
  std::chrono::steady_clock::time_point last_end_;
  std::chrono::steady_clock::duration last_held_{};

  std::thread writer_;  // last: starts once everything it uses exists
};

}  // namespace tarnwick::state
