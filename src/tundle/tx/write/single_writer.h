#pragma once

#include <mutex>

#include "tundle/tx/write/base.h"

namespace tundle::tx::write::single_writer {

// The keyspace's one write transaction: it holds the transaction lock from its start until its
// batch is published or it is dropped. Dropping it without a commit writes nothing. The lock is
// never held through a wait for room: the writer waits before it takes the lock (see
// TransactionalKeyspace::write_tx), and its commit throttles it once the lock is free again.
//
// Never commit to a partition while this thread still holds an iterator of it, and never take a
// second write transaction on the same thread: both wait forever.
class WriteTransaction {
 public:
  WriteTransaction(BaseTransaction inner, std::unique_lock<std::mutex> lock)
      : inner_(std::move(inner)), lock_(std::move(lock)) {}
  // Out of line: inlined into a caller that keeps the transaction in an optional, the lock's
  // destruction trips the compiler's maybe-uninitialized analysis.
  WriteTransaction(WriteTransaction&&) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) noexcept;
  ~WriteTransaction();

  void insert(const partition::TransactionalPartitionHandle& p, std::string_view key,
              std::string_view value) {
    inner_.insert(p, key, value);
  }
  void insert(const partition::TransactionalPartitionHandle& p, brindle::Slice key,
              brindle::Slice value) {
    inner_.insert(p, std::move(key), std::move(value));
  }
  void remove(const partition::TransactionalPartitionHandle& p, std::string_view key) {
    inner_.remove(p, key);
  }
  Result<std::optional<brindle::Slice>> get(const partition::TransactionalPartitionHandle& p,
                                            std::string_view key) const {
    return inner_.get(p, key);
  }

  iter::Iter iter(const partition::TransactionalPartitionHandle& p) const { return inner_.iter(p); }
  iter::KeysIter keys(const partition::TransactionalPartitionHandle& p) const {
    return inner_.keys(p);
  }
  Result<std::optional<iter::KvPair>> last_key_value(
      const partition::TransactionalPartitionHandle& p) const {
    return inner_.last_key_value(p);
  }

  // Commits: publishes the batch, releases the transaction lock (whether that succeeded or not),
  // then throttles this writer (stall::Throttle) with `sleep`. Succeeds once the throttle has
  // ended without an error: only then is the batch acknowledged.
  Result<void> commit(const stall::Sleeper& sleep = stall::thread_sleep) && {
    TUNDLE_TRY(throttle, std::move(*this).publish());
    return throttle.run(sleep);
  }
  // As commit, but hands the throttle back for the caller to run in its own way (a task that
  // must not hold its thread through a pause): run it to its end before the next write, and
  // count the batch acknowledged only once it has ended without an error.
  Result<stall::Throttle> publish() && {
    auto r = std::move(inner_).publish();
    lock_.unlock();
    return r;
  }

  sedgeline::SeqNo instant() const { return inner_.instant(); }

 private:
  BaseTransaction inner_;
  std::unique_lock<std::mutex> lock_;  // released before the keyspace copy in inner_ goes
};

}  // namespace tundle::tx::write::single_writer
