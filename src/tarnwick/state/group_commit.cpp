/*
 * Moves writers from push() through queue_ to one thread, which runs each batch in one transaction
 * and then closes every call's `committed`. Calls that arrive during a commit form the next batch.
 * mutex_ guards queue_ and both flags.
 */
#include "tarnwick/state/group_commit.h"

#include <pthread.h>

#include "tarnwick/fatal.h"
#include "tarnwick/state/registry_tx.h"

namespace tarnwick::state {

GroupCommit::GroupCommit(tundle::tx::keyspace::TransactionalKeyspace keyspace)
    : keyspace_(std::move(keyspace)), thread_([this] { run(); }) {}

GroupCommit::~GroupCommit() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void GroupCommit::push(std::shared_ptr<Call> call) {
  if (RegistryTx::held_by_this_thread()) {
    fatal_stop("registry: recording a history row",
               "this thread holds the registry's write transaction, which the commit would wait "
               "for for ever");
  }
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(call));
    // The first push clears idle_, so of three pushes made before the thread wakes, only the first
    // notifies.
    wake = std::exchange(idle_, false);
  }
  // Only an idle thread needs the wake-up: a busy one takes the queue when its commit ends.
  if (wake) work_.notify_one();
}

void GroupCommit::run() {
  pthread_setname_np(pthread_self(), "history-commit");
  std::vector<std::shared_ptr<Call>> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      // closing_ counts only once the queue is empty, so calls queued before destruction still
      // run.
      if (closing_) return;
      idle_ = true;
      work_.wait(lock, [&] { return !queue_.empty() || closing_; });
      idle_ = false;
      continue;
    }
    // batch is empty here, so the swap leaves queue_ empty with reusable storage.
    batch.swap(queue_);
    lock.unlock();
    commit_batch(batch);
    // Closed only after commit_batch() returns, since a failed commit can still set error, which
    // the woken caller reads.
    for (const auto& call : batch) call->committed.close();
    batch.clear();
    lock.lock();
  }
}

void GroupCommit::commit_batch(const std::vector<std::shared_ptr<Call>>& batch) {
  try {
    RegistryTx write(keyspace_);
    for (const auto& call : batch) {
      try {
        call->run(write.tx());
      } catch (...) {
        call->error = std::current_exception();
      }
    }
    std::move(write).commit();
  } catch (...) {
    // The batch failed as a whole: every caller learns it.
    for (const auto& call : batch) call->error = std::current_exception();
  }
}

}  // namespace tarnwick::state
