#include "tundle/tx/write/base.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "sedgeline/tree/tree.h"
#include "tundle/batch/item.h"
#include "tundle/partition/partition.h"

namespace tundle::tx::write {

using sedgeline::InternalValue;
using sedgeline::MAX_SEQNO;
using sedgeline::ValueType;

void BaseTransaction::PartitionWrites::add(brindle::Slice key, brindle::Slice value,
                                           ValueType type) {
  if (memtable) {
    memtable->insert(InternalValue::from_slices(std::move(key), std::move(value), MAX_SEQNO, type));
    return;
  }
  if (ascending && !items.empty() && items.back().key.view() >= key.view()) ascending = false;
  items.push_back(batch::item::Item::make(name, std::move(key), std::move(value), type));
}

void BaseTransaction::PartitionWrites::materialize() {
  if (memtable) return;
  memtable = std::make_shared<sedgeline::memtable::Memtable>();
  for (auto& item : items) {
    memtable->insert(InternalValue::from_slices(std::move(item.key), std::move(item.value),
                                                MAX_SEQNO, item.value_type));
  }
  items = {};
}

void BaseTransaction::PartitionWrites::take_into(std::vector<batch::item::Item>& out) {
  if (memtable) {
    auto it = memtable->iter();
    while (auto entry = it.next()) {
      out.push_back(batch::item::Item::make(name, std::move(entry->key.user_key),
                                            std::move(entry->value), entry->key.value_type));
    }
    memtable.reset();
    return;
  }
  if (!ascending) {
    // Sorted by key and then by write order through (key, position) pairs, so that each item is
    // moved once; of the writes of one key only the last is kept.
    std::vector<std::pair<std::string_view, std::size_t>> order;
    order.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) order.emplace_back(items[i].key.view(), i);
    std::sort(order.begin(), order.end());
    std::vector<batch::item::Item> sorted;
    sorted.reserve(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      const bool rewritten = i + 1 < order.size() && order[i + 1].first == order[i].first;
      if (!rewritten) sorted.push_back(std::move(items[order[i].second]));
    }
    items.swap(sorted);
  }
  if (out.capacity() == 0) {
    out.swap(items);
  } else {
    out.insert(out.end(), std::make_move_iterator(items.begin()),
               std::make_move_iterator(items.end()));
  }
  items = {};
}

BaseTransaction::PartitionWrites& BaseTransaction::writes_for(
    const partition::TransactionalPartitionHandle& p) {
  for (auto& w : write_set_) {
    if (w.name.view() == p.name()) return w;
  }
  return write_set_.emplace_back(PartitionWrites{brindle::Slice::from(p.name()), {}, true, {}});
}

std::shared_ptr<const sedgeline::memtable::Memtable> BaseTransaction::find_memtable(
    const partition::TransactionalPartitionHandle& p) const {
  for (auto& w : write_set_) {
    if (w.name.view() != p.name()) continue;
    w.materialize();
    return w.memtable;
  }
  return nullptr;
}

void BaseTransaction::insert(const partition::TransactionalPartitionHandle& p, std::string_view key,
                             std::string_view value) {
  // Checks the key and the value as a memtable entry would, then keeps its copies of them.
  auto entry = InternalValue::from_components(key, value, MAX_SEQNO, ValueType::Value);
  writes_for(p).add(std::move(entry.key.user_key), std::move(entry.value), ValueType::Value);
}

void BaseTransaction::insert(const partition::TransactionalPartitionHandle& p, brindle::Slice key,
                             brindle::Slice value) {
  auto entry =
      InternalValue::from_slices(std::move(key), std::move(value), MAX_SEQNO, ValueType::Value);
  writes_for(p).add(std::move(entry.key.user_key), std::move(entry.value), ValueType::Value);
}

void BaseTransaction::remove(const partition::TransactionalPartitionHandle& p,
                             std::string_view key) {
  auto entry = InternalValue::from_components(key, {}, MAX_SEQNO, ValueType::Tombstone);
  writes_for(p).add(std::move(entry.key.user_key), std::move(entry.value), ValueType::Tombstone);
}

Result<std::optional<brindle::Slice>> BaseTransaction::get(
    const partition::TransactionalPartitionHandle& p, std::string_view key) const {
  if (auto own = find_memtable(p)) {
    if (auto entry = own->get(key, std::nullopt)) {
      if (entry->is_tombstone()) return std::nullopt;
      return std::move(entry->value);
    }
  }
  return p.inner().get(key, nonce_.instant());
}

iter::Iter BaseTransaction::iter(const partition::TransactionalPartitionHandle& p) const {
  const auto all = sedgeline::range::UserBound::unbounded();
  const auto& tree = p.inner().any_tree();
  auto own = find_memtable(p);
  if (own && tree.is_blob()) {
    // A blob tree's reads decode every value they meet, own writes included; the write set
    // keeps plain values for the journal.
    auto encoded = std::make_shared<sedgeline::memtable::Memtable>();
    auto it = own->iter();
    while (auto entry = it.next()) {
      if (!entry->is_tombstone()) entry->value = tree.memtable_value(std::move(entry->value));
      encoded->insert(std::move(*entry));
    }
    own = std::move(encoded);
  }
  return iter::Iter(tree.create_range(all, all, nonce_.instant(), std::move(own)), nonce_.clone(),
                    p.name());
}

iter::KeysIter BaseTransaction::keys(const partition::TransactionalPartitionHandle& p) const {
  const auto all = sedgeline::range::UserBound::unbounded();
  return iter::KeysIter(iter::Iter(p.inner().any_tree().create_range(all, all, nonce_.instant()),
                                   nonce_.clone(), p.name()));
}

Result<std::optional<iter::KvPair>> BaseTransaction::last_key_value(
    const partition::TransactionalPartitionHandle& p) const {
  auto last = iter(p).next_back();
  if (!last) return std::nullopt;
  TUNDLE_TRY(pair, std::move(*last));
  return pair;
}

// A partition the batch writes to, with its active memtable held for the apply.
struct BaseTransaction::Target {
  std::string_view name;
  std::optional<tundle::partition::PartitionHandle> partition;  // absent: not open, skipped
  std::optional<sedgeline::tree::ActiveMemtableGuard> guard;
  bool is_blob = false;
};

struct BaseTransaction::Applied {
  std::uint64_t batch_size = 0;  // as the memtables count it
  std::vector<tundle::partition::PartitionHandle> stall_set;
};

Result<void> BaseTransaction::commit(const stall::Sleeper& sleep) && {
  TUNDLE_TRY(throttle, std::move(*this).publish());
  return throttle.run(sleep);
}

// Steps in order; each failure leaves what its step says. The journal writer is held from the
// memtable locks to the write-out, the partitions until the batch is applied.
Result<stall::Throttle> BaseTransaction::publish() && {
  if (write_set_.empty()) return stall::Throttle();
  tundle::keyspace::KeyspaceInner& ks = *keyspace_.inner();
  std::vector<batch::item::Item> items = take_items_grouped_by_partition();
  if (ks.journal().is_poisoned()) return std::unexpected(ks.journal().poisoned_error());

  auto writer = ks.journal().get_writer();
  auto partitions = ks.lock_partitions();
  TUNDLE_TRY(targets, lock_memtables(*partitions, items));
  // Drawn with the memtables held: a reader whose instant is above it waits at those locks
  // until the whole batch is in place.
  const sedgeline::SeqNo seqno = ks.seqno_counter().fetch_add(1);
  TUNDLE_CHECK(append_to_journal(ks, *writer, seqno, items));
  Applied applied = apply_to_memtables(targets, items, seqno);
  // Publishes the batch: readers waiting at the memtables see all of it.
  targets.clear();
  partitions.unlock();

  TUNDLE_CHECK(write_out_journal(ks, *writer));
  writer.unlock();
  ks.write_buffer_size().fetch_add(applied.batch_size);
  return stall::Throttle(keyspace_.inner(), std::move(applied.stall_set));
}

// One run of items per partition, each run in key order: the later steps lock a partition's
// memtable at the first item of its run and walk the items and the targets in step, so a
// partition met again after another one would be locked twice (a deadlock) or skipped.
std::vector<batch::item::Item> BaseTransaction::take_items_grouped_by_partition() {
  std::vector<batch::item::Item> items;
  if (write_set_.size() > 1) {
    std::size_t listed = 0;
    for (const auto& w : write_set_) listed += w.items.size();
    items.reserve(listed);
  }
  // A lone partition's list becomes the batch as it is.
  for (auto& w : write_set_) w.take_into(items);
  write_set_.clear();
  return items;
}

// Looks up each partition of the batch once and takes its active memtable's write lock, in the
// order the partitions first appear. A partition that is not open is skipped; a deleted one
// fails the commit before anything is written, the locks taken so far released.
Result<std::vector<BaseTransaction::Target>> BaseTransaction::lock_memtables(
    const tundle::keyspace::Partitions& partitions, const std::vector<batch::item::Item>& items) {
  std::vector<Target> targets;
  for (const auto& item : items) {
    if (!targets.empty() && targets.back().name == item.partition.view()) continue;
    Target t{item.partition.view(), std::nullopt, std::nullopt};
    if (auto found = partitions.find(t.name); found != partitions.end()) {
      if (found->second.is_deleted()) return std::unexpected(error::Error::partition_deleted());
      t.partition = found->second;
      t.guard.emplace(t.partition->tree().lock_active_memtable());
      t.is_blob = t.partition->any_tree().is_blob();
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

// Puts the batch into the journal writer's buffer under `seqno`. On a failure the seqno stays
// used and no memtable has changed; a writer that could not take back a partial batch poisons
// the journal.
Result<void> BaseTransaction::append_to_journal(tundle::keyspace::KeyspaceInner& ks,
                                                journal::writer::Writer& writer,
                                                sedgeline::SeqNo seqno,
                                                const std::vector<batch::item::Item>& items) {
  if (auto r = writer.write_batch(seqno, items); !r) {
    if (!r.error().rolled_back) ks.journal().poison(r.error().cause());
    return std::unexpected(std::move(r.error().error));
  }
  return {};
}

// Inserts every item of an open partition into its held memtable under `seqno`; a blob tree's
// values in its inline encoding.
BaseTransaction::Applied BaseTransaction::apply_to_memtables(std::vector<Target>& targets,
                                                             std::vector<batch::item::Item>& items,
                                                             sedgeline::SeqNo seqno) {
  Applied applied;
  auto target = targets.begin();
  for (auto& item : items) {
    while (target->name != item.partition.view()) ++target;
    if (!target->guard) continue;
    brindle::Slice value = std::move(item.value);
    if (target->is_blob && item.value_type == ValueType::Value) {
      value = target->partition->any_tree().memtable_value(std::move(value));
    }
    applied.batch_size += target->guard
                              ->insert(InternalValue::from_slices(
                                  std::move(item.key), std::move(value), seqno, item.value_type))
                              .first;
    if (applied.stall_set.empty() || applied.stall_set.back() != *target->partition) {
      applied.stall_set.push_back(*target->partition);
    }
  }
  return applied;
}

// Hands the journal's buffer on as the transaction's durability asks. A failure has poisoned the
// journal; the batch stays applied.
Result<void> BaseTransaction::write_out_journal(tundle::keyspace::KeyspaceInner& ks,
                                                journal::writer::Writer& writer) const {
  if (!durability_) return {};
  if (!writer.flush(*durability_)) return std::unexpected(ks.journal().poisoned_error());
  return {};
}

}  // namespace tundle::tx::write
