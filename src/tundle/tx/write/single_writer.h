#pragma once

#include <mutex>

#include "tundle/tx/write/base.h"

namespace tundle::tx::write::single_writer {

// The keyspace's one write transaction: it holds the transaction lock from its start until it is
// committed or dropped. Dropping it without a commit writes nothing.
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

  // Commits, then releases the transaction lock, whether the commit succeeded or not.
  Result<void> commit(const stall::Sleeper& sleep = stall::thread_sleep) && {
    auto r = std::move(inner_).commit(sleep);
    lock_.unlock();
    return r;
  }

  sedgeline::SeqNo instant() const { return inner_.instant(); }

 private:
  BaseTransaction inner_;
  std::unique_lock<std::mutex> lock_;  // released before the keyspace copy in inner_ goes
};

}  // namespace tundle::tx::write::single_writer
