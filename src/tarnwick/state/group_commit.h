#pragma once
// tarnwick::state::GroupCommit: history rows that many requests record at once, committed together
// by one thread. A registry commit holds the write transaction through its journal write; with a
// commit of its own per row, every request that recorded a row held a runtime worker thread
// blocked behind every other request's commit, one at a time.
//
//   GroupCommit group(keyspace);
//   co_await group.write([row, body](WriteTransaction& tx) { table.insert(tx, row, body); });
//
// Contract:
// - write() completes once a write transaction that holds the writer's writes has committed:
//   they are stored, and every snapshot taken after the completion sees them, as when each call
//   committed a transaction of its own. A caller never goes on before its writes are committed.
// - The writers queued while a commit runs are committed together by the group's own thread, in
//   the order they were queued, in one write transaction; its rows become visible together, and a
//   crash keeps all of them or none. A caller that awaits each write before the next keeps its
//   rows in its order.
// - A writer runs on the group's thread under the write transaction: it owns what it writes, only
//   buffers writes in the transaction, raises no span or event, and never waits. A writer that
//   throws must have written nothing (an accessor encodes the row before it inserts it); its
//   exception reaches its own caller, and the other writers' rows are committed all the same.
// - Cancellation: a cancelled wait ends the caller's wait only; the writer stays queued and is
//   committed as if the caller still waited (a row once handed over is recorded).
// - A failed commit stops the process, as every registry write does. Called on a thread that holds
//   the registry's write transaction, write() stops the process: the commit would wait for it.
// - The destructor commits what is queued and joins the thread; no write may start meanwhile.
//
// Locks: mutex_ only, never held while committing; the group's thread takes the registry's write
// transaction (RegistryTx) without holding mutex_.

#include <concepts>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/awaitable.h"
#include "rt/wait_queue.h"
#include "tundle/tundle.h"

namespace tarnwick::state {

class GroupCommit {
 public:
  using WriteTransaction = tundle::tx::write::single_writer::WriteTransaction;
  using Writer = std::move_only_function<void(WriteTransaction&)>;

  explicit GroupCommit(tundle::tx::keyspace::TransactionalKeyspace keyspace);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;
  ~GroupCommit();

  // Any callable that takes the transaction: it is kept in the same allocation as the call's
  // completion, so a row costs one allocation however large its writer's captures are.
  template <class F>
  requires std::invocable<F&, WriteTransaction&> rt::awaitable<void> write(F writer) {
    // The call is queued here rather than in a coroutine of its own: a frame less per row.
    auto call = std::make_shared<CallOf<F>>(std::move(writer));
    push(call);
    co_await call->committed.wait();
    if (call->error) std::rethrow_exception(call->error);
  }

 private:
  struct Call {
    virtual ~Call() = default;
    virtual void run(WriteTransaction& tx) = 0;
    std::exception_ptr error;  // set before `committed` closes
    rt::WaitQueue committed;
  };
  template <class F>
  struct CallOf final : Call {
    explicit CallOf(F f) : writer(std::move(f)) {}
    void run(WriteTransaction& tx) override { writer(tx); }
    F writer;
  };

  // Queues the call and wakes the thread if it is idle.
  void push(std::shared_ptr<Call> call);
  void run();
  void commit_batch(const std::vector<std::shared_ptr<Call>>& batch);

  tundle::tx::keyspace::TransactionalKeyspace keyspace_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::vector<std::shared_ptr<Call>> queue_;  // under mutex_
  bool idle_ = false;                         // under mutex_: the thread waits for work
  bool closing_ = false;                      // under mutex_
  std::thread thread_;                        // last: started once the rest is in place
};

}  // namespace tarnwick::state
