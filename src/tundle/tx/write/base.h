#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sedgeline/memtable/memtable.h"
#include "tundle/batch/item.h"
#include "tundle/iter.h"
#include "tundle/journal/writer.h"
#include "tundle/snapshot_nonce.h"
#include "tundle/tx/keyspace.h"
#include "tundle/tx/write/stall.h"

namespace tundle::tx::write {

// What a write transaction holds: its snapshot and its own uncommitted writes per partition
// written. A partition's writes are kept as a list in write order until the transaction first
// reads that partition; from then on they live in a memtable (each entry at seqno u64::MAX, so it
// is newer than everything committed), which the reads search and the iterators share. Most
// transactions only write, and their commit then needs no memtable of its own.
//
// One thread at a time: a read may move writes, so even two reads must not overlap.
class BaseTransaction {
 public:
  BaseTransaction(keyspace::TransactionalKeyspace keyspace, snapshot_nonce::SnapshotNonce nonce,
                  std::optional<journal::writer::PersistMode> durability)
      : keyspace_(std::move(keyspace)), nonce_(std::move(nonce)), durability_(durability) {}

  // Buffer a write; a later write of the same key replaces it. Keys of 1 to 65535 bytes and
  // values below 2^32 bytes; anything else stops the process.
  void insert(const partition::TransactionalPartitionHandle& p, std::string_view key,
              std::string_view value);
  // As insert, but keeps the caller's slices rather than copies: many small writes can share one
  // block.
  void insert(const partition::TransactionalPartitionHandle& p, brindle::Slice key,
              brindle::Slice value);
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
  // when nothing was buffered. Succeeds only if the journal is not poisoned when it returns:
  // one that failed meanwhile (a rotation in the throttling, the syncer) may have lost the batch,
  // which stays applied in memory all the same.
  Result<void> commit(const stall::Sleeper& sleep = stall::thread_sleep) &&;
  // The commit up to its throttling, which is handed back to be run by the caller (see
  // stall::Throttle): the commit stands once that has ended without an error.
  Result<stall::Throttle> publish() &&;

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

  // One partition's buffered writes: `items` while nothing has read them back, `memtable` after.
  struct PartitionWrites {
    brindle::Slice name;
    std::vector<batch::item::Item> items;
    bool ascending = true;  // each key of `items` above the one before: nothing to sort or drop
    std::shared_ptr<sedgeline::memtable::Memtable> memtable;  // shared with the iterators

    void add(brindle::Slice key, brindle::Slice value, sedgeline::ValueType type);
    // Moves the list into a memtable, where a later write of a key replaces the earlier one.
    void materialize();
    // Appends the writes to `out` in key order, one per key, and leaves this empty; an `out`
    // with no capacity takes the list itself.
    void take_into(std::vector<batch::item::Item>& out);
  };

  PartitionWrites& writes_for(const partition::TransactionalPartitionHandle& p);
  // The partition's writes in the memtable the reads use; null when it has none.
  std::shared_ptr<const sedgeline::memtable::Memtable> find_memtable(
      const partition::TransactionalPartitionHandle& p) const;

  keyspace::TransactionalKeyspace keyspace_;
  // In the order the partitions were first written; a transaction writes to few partitions, so
  // a walk finds one faster than a hash of its name. Mutable: a read moves a partition's list into
  // its memtable, which changes nothing the transaction shows.
  mutable std::vector<PartitionWrites> write_set_;
  snapshot_nonce::SnapshotNonce nonce_;
  std::optional<journal::writer::PersistMode> durability_;
};

}  // namespace tundle::tx::write
