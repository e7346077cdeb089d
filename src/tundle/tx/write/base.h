#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sedgeline/memtable/memtable.h"
#include "tundle/batch/item.h"
#include "tundle/iter.h"
#include "tundle/journal/writer.h"
#include "tundle/snapshot_nonce.h"
#include "tundle/tx/keyspace.h"
#include "tundle/tx/write/stall.h"

namespace tundle::tx::write {

// What a write transaction holds: its snapshot and its own uncommitted writes, one memtable per
// partition written (each entry at seqno u64::MAX, so it is newer than everything committed).
class BaseTransaction {
 public:
  BaseTransaction(keyspace::TransactionalKeyspace keyspace, snapshot_nonce::SnapshotNonce nonce,
                  std::optional<journal::writer::PersistMode> durability)
      : keyspace_(std::move(keyspace)), nonce_(std::move(nonce)), durability_(durability) {}

  // Buffer a write; a later write of the same key replaces it. Keys of 1 to 65535 bytes and
  // values below 2^32 bytes; anything else stops the process.
  void insert(const partition::TransactionalPartitionHandle& p, std::string_view key,
              std::string_view value);
  void remove(const partition::TransactionalPartitionHandle& p, std::string_view key);

  // The value as this transaction sees it: its own write of the key, else the snapshot's.
  Result<std::optional<brindle::Slice>> get(const partition::TransactionalPartitionHandle& p,
                                            std::string_view key) const;

  // Every pair as this transaction sees it (its own writes over its snapshot), ascending by key.
  iter::Iter iter(const partition::TransactionalPartitionHandle& p) const;
  // The keys of the snapshot, without this transaction's own writes.
  iter::KeysIter keys(const partition::TransactionalPartitionHandle& p) const;
  // The pair with the greatest key as this transaction sees it.
  Result<std::optional<iter::KvPair>> last_key_value(
      const partition::TransactionalPartitionHandle& p) const;

  // Publishes every buffered write atomically under one new seqno: journal first, then the
  // memtables; then throttles the writer when budgets run over. Nothing is drawn or written
  // when nothing was buffered.
  Result<void> commit(const stall::Sleeper& sleep = stall::thread_sleep) &&;

  sedgeline::SeqNo instant() const { return nonce_.instant(); }
  const keyspace::TransactionalKeyspace& keyspace() const { return keyspace_; }

 private:
  struct Target;
  struct Applied;

  // The steps of a commit, in order.
  std::vector<batch::item::Item> take_items_grouped_by_partition();
  static Result<std::vector<Target>> lock_memtables(const tundle::keyspace::Partitions& partitions,
                                                    const std::vector<batch::item::Item>& items);
  static Result<void> append_to_journal(tundle::keyspace::KeyspaceInner& ks,
                                        journal::writer::Writer& writer, sedgeline::SeqNo seqno,
                                        const std::vector<batch::item::Item>& items);
  static Applied apply_to_memtables(std::vector<Target>& targets,
                                    std::vector<batch::item::Item>& items, sedgeline::SeqNo seqno);
  Result<void> write_out_journal(tundle::keyspace::KeyspaceInner& ks,
                                 journal::writer::Writer& writer) const;

  sedgeline::memtable::Memtable& memtable_for(const partition::TransactionalPartitionHandle& p);
  std::shared_ptr<const sedgeline::memtable::Memtable> find_memtable(
      const partition::TransactionalPartitionHandle& p) const;

  keyspace::TransactionalKeyspace keyspace_;
  // Shared with the iterators that read it.
  std::unordered_map<std::string, std::shared_ptr<sedgeline::memtable::Memtable>> write_set_;
  snapshot_nonce::SnapshotNonce nonce_;
  std::optional<journal::writer::PersistMode> durability_;
};

}  // namespace tundle::tx::write
