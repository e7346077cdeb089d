#pragma once
// The typed view of one registry table. Every key and value passes through the velloc codec on
// its way in and out. A stored key or value that does not decode, and a failed point read or
// commit, are broken invariants of the registry: they stop the process; but try_get answers a
// record it cannot read (a damaged block) with an error, for callers that answer clients. A read
// error that an iterator reports for one item is passed over and the walk goes on; walks on a
// read snapshot, and try_get, log each unreadable block once at WARN.
//
// An accessor owns no transaction: writes go into the caller's write transaction, walks read at
// the snapshot of the transaction they were taken from, and get/all open a snapshot of their own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tundle/tundle.h"
#include "velloc/de.h"
#include "velloc/ser.h"
#include "velloc_schema/key.h"
#include "velloc_schema/owned.h"

namespace tarnwick::state::accessor {

using tundle::tx::keyspace::TransactionalKeyspace;
using tundle::tx::partition::TransactionalPartitionHandle;
using tundle::tx::read_tx::ReadTransaction;
using tundle::tx::write::single_writer::WriteTransaction;

// One table's entry in the stored schema record: the key and value types' schema keys (hashed
// from the table name) and trees. Equal when all five fields are.
struct PartitionData {
  std::string name;
  velloc_schema::key::Key key_schema_key;
  velloc_schema::key::Key val_schema_key;
  velloc_schema::schema::owned::OwnedNamedType key_schema;
  velloc_schema::schema::owned::OwnedNamedType val_schema;
  friend bool operator==(const PartitionData&, const PartitionData&) = default;
};

// The value of the "metadata" table: one entry per table, in no particular order.
using PartitionDataSet = std::vector<PartitionData>;

// A record that storage could not read: the table and the database's error (naming the file).
struct Unreadable {
  std::string table;
  std::string cause;
};

// What a reader of a record's head makes of the bytes after it.
enum class Tail : std::uint8_t {
  Unread,   // not read: a record whose tail is damaged still yields its head
  Checked,  // read past by Head::skip_tail, building nothing: damage there stops the process with
            // the error decoding the whole value gives
};

namespace detail {

// The unreadable places the walks and point reads of one table have met, each logged once at
// WARN: a block of a segment file by its file and offset, anything else by its error. Not while
// this thread holds the registry's write transaction (storing the event takes it): the next read
// that meets the place logs it. Its mutex guards the set alone: nothing else is locked, and
// nothing traced, while it is held.
class UnreadableLog {
 public:
  void report(std::string_view table, const tundle::error::Error& e);

 private:
  std::mutex mutex_;
  std::set<std::string> logged_;
};

// Ends the process: `what` failed on table `table` because of `cause`.
[[noreturn]] void stop(std::string_view what, std::string_view table, std::string_view cause);
[[noreturn]] void stop(std::string_view what, std::string_view table,
                       const tundle::error::Error& e);

inline std::string_view as_chars(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <velloc::Described T>
std::vector<std::uint8_t> encode(const T& v) {
  std::vector<std::uint8_t> out;
  velloc::ser::serialize_into(out, v);
  return out;
}

template <velloc::Described T>
T decode(std::string_view bytes, std::string_view table) {
  auto v = velloc::de::from_bytes<T>(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!v) stop("decoding a stored record", table, velloc::error::debug_name(v.error()));
  return std::move(*v);
}

// The first fields of a value, as many as `Head` (a struct of the value type's leading fields, in
// their order) has, and its tail as `tail` says; false with the reader's error set when they do
// not decode.
template <velloc::Described Head>
bool read_head(velloc::Reader& r, Head& head, Tail tail) {
  return velloc::Describe<Head>::decode(r, head) && (tail == Tail::Unread || Head::skip_tail(r));
}

// Ends the process: a stored record of `table` did not decode, as the reader's error says.
[[noreturn]] inline void stop_decoding(std::string_view table, const velloc::Reader& r) {
  stop("decoding a stored record", table, velloc::error::debug_name(r.err));
}

inline velloc::Reader reader_of(std::string_view bytes) {
  return velloc::Reader(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The head of a stored value (see read_head).
template <velloc::Described Head>
Head decode_head(std::string_view bytes, std::string_view table, Tail tail) {
  velloc::Reader r = reader_of(bytes);
  Head head{};
  if (!read_head(r, head, tail)) stop_decoding(table, r);
  return head;
}

}  // namespace detail

// The tails (the bytes after a record's head, to the end of the value) that Head::skip_tail read
// past without fault, under their record keys, in key order: what a checked head walk
// (Accessor::all_heads with a PassedTails) saw last. Reading past a tail is a function of its bytes
// alone, so an entry never goes stale whatever snapshot it came from: the walk still reads every
// record at its own snapshot, and reads a tail afresh unless it is byte for byte the one that
// passed under the same key. Damaged bytes never enter (only tails that passed do), and a record
// changed or damaged in storage since differs from its entry, so it is read again.
//
// Bounded by one walk's records: a walk that finds its records' keys or tails differing from the
// entries in any way puts its own in their place, so entries of records gone or changed go then.
// Walks on several threads share it without a lock of ours: each takes the entries by one atomic
// load of a shared pointer and never changes them; a walk that differed stores new ones (the last
// store wins, and any of them is sound).
template <class Head>
class PassedTails {
 public:
  struct Entry {
    std::string key;
    std::string tail;
  };
  using Entries = std::vector<Entry>;

  std::shared_ptr<const Entries> load() const { return entries_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const Entries> entries) {
    entries_.store(std::move(entries), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const Entries>> entries_;
};

// A lazy walk over decoded pairs, reading at the snapshot it was made from; the registry drops a
// walk before it commits. next() goes in the walk's own direction, next_back() from the other end.
// A pair whose key bytes equal the skip key is left out before it is decoded, and at most `limit`
// pairs are yielded.
// Unreadable entries are reported to `unreadable` when there is one.
template <velloc::Described K, velloc::Described V>
class Walk {
 public:
  Walk(tundle::iter::Iter it, std::string table,
       std::shared_ptr<detail::UnreadableLog> unreadable = nullptr, bool reversed = false,
       std::optional<std::string> skip = std::nullopt,
       std::size_t limit = std::numeric_limits<std::size_t>::max())
      : it_(std::move(it)),
        table_(std::move(table)),
        unreadable_(std::move(unreadable)),
        skip_(std::move(skip)),
        left_(limit),
        reversed_(reversed) {}

  std::optional<std::pair<K, V>> next() { return step(reversed_); }
  std::optional<std::pair<K, V>> next_back() { return step(!reversed_); }

  // The next `count` pairs (fewer at the end) in the walk's direction, or from the other end.
  // The result grows with what is found: counts may come from clients.
  std::vector<std::pair<K, V>> take(std::size_t count) { return take_from(reversed_, count); }
  std::vector<std::pair<K, V>> take_back(std::size_t count) { return take_from(!reversed_, count); }
  std::vector<std::pair<K, V>> collect() { return take(std::numeric_limits<std::size_t>::max()); }

 private:
  std::vector<std::pair<K, V>> take_from(bool back, std::size_t count) {
    std::vector<std::pair<K, V>> out;
    while (out.size() < count) {
      auto kv = step(back);
      if (!kv) break;
      out.push_back(std::move(*kv));
    }
    return out;
  }

  std::optional<std::pair<K, V>> step(bool back) {
    while (left_ > 0) {
      std::optional<tundle::Result<tundle::iter::KvPair>> item =
          back ? it_.next_back() : it_.next();
      if (!item) return std::nullopt;
      if (!*item) {
        if (unreadable_) unreadable_->report(table_, item->error());
        continue;
      }
      const auto& [key, value] = **item;
      if (skip_ && key.view() == *skip_) continue;
      --left_;
      return std::pair<K, V>(detail::decode<K>(key.view(), table_),
                             detail::decode<V>(value.view(), table_));
    }
    return std::nullopt;
  }

  tundle::iter::Iter it_;
  std::string table_;
  std::shared_ptr<detail::UnreadableLog> unreadable_;
  std::optional<std::string> skip_;
  std::size_t left_;
  bool reversed_;
};

template <velloc::Described K, velloc::Described V>
class Accessor {
 public:
  using Key = K;
  using Value = V;

  Accessor(TransactionalKeyspace keyspace, TransactionalPartitionHandle partition)
      : keyspace_(std::move(keyspace)), partition_(std::move(partition)) {}

  const TransactionalPartitionHandle& partition() const { return partition_; }
  const std::string& name() const { return partition_.name(); }

  // Buffers the insert in the transaction; nothing is visible before its commit. No size check:
  // a table's limit is kept by compaction dropping its oldest data.
  void insert(WriteTransaction& tx, const K& key, const V& value) const {
    tx.insert(partition_, detail::as_chars(detail::encode(key)),
              detail::as_chars(detail::encode(value)));
  }

  // The value under the key in a snapshot of its own.
  std::optional<V> get(const K& key) const {
    return read(keyspace_.read_tx().get(partition_, detail::as_chars(detail::encode(key))));
  }

  // The same, or the error that kept it from being read.
  std::expected<std::optional<V>, Unreadable> try_get(const K& key) const {
    auto r = keyspace_.read_tx().get(partition_, detail::as_chars(detail::encode(key)));
    if (!r) {
      unreadable_->report(name(), r.error());
      return std::unexpected(Unreadable{name(), r.error().to_string()});
    }
    return read(r);
  }

  // The value under the key as the write transaction sees it.
  std::optional<V> tx_get(const WriteTransaction& tx, const K& key) const {
    return read(tx.get(partition_, detail::as_chars(detail::encode(key))));
  }

  // Applies `change` (V&) to the stored value and buffers it under the same key; the record must
  // exist.
  template <class F>
  void update(WriteTransaction& tx, const K& key, F&& change) const {
    std::vector<std::uint8_t> k = detail::encode(key);
    std::optional<V> v = read(tx.get(partition_, detail::as_chars(k)));
    if (!v) detail::stop("updating a record that does not exist", name(), "no such key");
    change(*v);
    tx.insert(partition_, detail::as_chars(k), detail::as_chars(detail::encode(*v)));
  }

  // Applies `change` (V& -> bool: whether it altered the value) to every record and buffers the
  // altered ones after the walk; keys are not decoded.
  template <class F>
  void update_all(WriteTransaction& tx, F&& change) const {
    std::vector<std::pair<brindle::Slice, std::vector<std::uint8_t>>> altered;
    tundle::iter::Iter it = tx.iter(partition_);
    while (auto item = it.next()) {
      if (!*item) continue;
      V v = detail::decode<V>((*item)->second.view(), name());
      if (change(v)) altered.emplace_back((*item)->first, detail::encode(v));
    }
    for (const auto& [key, value] : altered) {
      tx.insert(partition_, key.view(), detail::as_chars(value));
    }
  }

  // Every pair of the table as the write transaction sees it, in key order. Unreadable entries
  // are passed over without a word: no event may be raised while the transaction is held.
  Walk<K, V> tx_iter(const WriteTransaction& tx) const {
    return Walk<K, V>(tx.iter(partition_), name());
  }

  // The pair under the table's last key (the newest record of an id-keyed table), as the write or
  // read transaction sees it.
  template <class Tx>
  std::optional<std::pair<K, V>> last(const Tx& tx) const {
    std::optional<tundle::Result<tundle::iter::KvPair>> kv = tx.iter(partition_).next_back();
    if (!kv) return std::nullopt;
    if (!*kv) detail::stop("reading the last record", name(), kv->error());
    return std::pair<K, V>(detail::decode<K>((*kv)->first.view(), name()),
                           detail::decode<V>((*kv)->second.view(), name()));
  }

  // Every pair of the table at the read transaction's snapshot, in key order.
  Walk<K, V> iter(const ReadTransaction& tx) const {
    return Walk<K, V>(tx.iter(partition_), name(), unreadable_);
  }

  // Every pair in key order, from a snapshot of its own.
  std::vector<std::pair<K, V>> all() const {
    return Walk<K, V>(keyspace_.read_tx().iter(partition_), name(), unreadable_).collect();
  }

  // Every pair in key order, from a snapshot of its own, each value decoded only as far as `Head`
  // (see detail::decode_head): for readers that need a record's first fields, not all of it.
  // Unreadable entries are passed over and logged as all() does.
  template <velloc::Described Head>
  std::vector<std::pair<K, Head>> all_heads(Tail tail) const {
    std::vector<std::pair<K, Head>> out;
    each_stored([&](std::string_view key, std::string_view value) {
      out.emplace_back(detail::decode<K>(key, name()),
                       detail::decode_head<Head>(value, name(), tail));
    });
    return out;
  }

  // As all_heads(Tail::Checked), but a record's tail is read past only when `passed` does not hold
  // those very bytes under its key; `passed` then holds this walk's tails.
  template <velloc::Described Head>
  std::vector<std::pair<K, Head>> all_heads(PassedTails<Head>& passed) const {
    using Entries = typename PassedTails<Head>::Entries;
    const std::shared_ptr<const Entries> seen = passed.load();
    const std::size_t seen_count = seen ? seen->size() : 0;
    // This walk's entries, made once a record differs from the one at its place in `seen`: the
    // records before it are that many entries of `seen`.
    std::optional<Entries> fresh;
    std::vector<std::pair<K, Head>> out;
    each_stored([&](std::string_view key, std::string_view value) {
      K k = detail::decode<K>(key, name());
      velloc::Reader r = detail::reader_of(value);
      Head head{};
      if (!detail::read_head(r, head, Tail::Unread)) detail::stop_decoding(name(), r);
      const std::string_view tail(reinterpret_cast<const char*>(r.pos), r.remaining());
      const std::size_t at = out.size();
      if (fresh || at >= seen_count || (*seen)[at].key != key || (*seen)[at].tail != tail) {
        if (!Head::skip_tail(r)) detail::stop_decoding(name(), r);
        if (!fresh) fresh = first_entries(seen, at);
        fresh->push_back({std::string(key), std::string(tail)});
      }
      out.emplace_back(std::move(k), std::move(head));
    });
    // Records gone since: the entries are this walk's first ones.
    if (!fresh && out.size() != seen_count) fresh = first_entries(seen, out.size());
    if (fresh) passed.store(std::make_shared<const Entries>(std::move(*fresh)));
    return out;
  }

  // The pairs with lower <= key < upper (encoded keys) in key order, at most `count`, leaving out
  // a pair whose key is `lower` itself.
  Walk<K, V> iter_range(const ReadTransaction& tx, std::string_view lower, std::string_view upper,
                        std::size_t count) const {
    return Walk<K, V>(tx.range(partition_, lower, upper), name(), unreadable_, false,
                      std::string(lower), count);
  }

  // The same range walked from its last key to its first, again leaving out `lower` itself.
  Walk<K, V> iter_range_rev(const ReadTransaction& tx, std::string_view lower,
                            std::string_view upper) const {
    return Walk<K, V>(tx.range(partition_, lower, upper), name(), unreadable_, true,
                      std::string(lower));
  }

  // The pairs whose key starts with the encoded prefix, in key order.
  Walk<K, V> iter_prefix(const ReadTransaction& tx, std::string_view prefix) const {
    return Walk<K, V>(tx.prefix(partition_, prefix), name(), unreadable_);
  }

  // The schema entry of this table.
  PartitionData partition_data() const;

 private:
  std::optional<V> read(const tundle::Result<std::optional<brindle::Slice>>& r) const {
    if (!r) detail::stop("reading a record", name(), r.error());
    if (!*r) return std::nullopt;
    return detail::decode<V>((*r)->view(), name());
  }

  // Calls `each(key, value)` with the stored bytes of every readable pair in key order, from a
  // snapshot of its own; unreadable entries are passed over and logged as all() does.
  template <class F>
  void each_stored(F&& each) const {
    const ReadTransaction tx = keyspace_.read_tx();
    tundle::iter::Iter it = tx.iter(partition_);
    while (auto item = it.next()) {
      if (!*item) {
        unreadable_->report(name(), item->error());
        continue;
      }
      const auto& [key, value] = **item;
      each(key.view(), value.view());
    }
  }

  template <class Entries>
  static Entries first_entries(const std::shared_ptr<const Entries>& entries, std::size_t n) {
    if (!entries) return {};
    return Entries(entries->begin(), entries->begin() + static_cast<std::ptrdiff_t>(n));
  }

  TransactionalKeyspace keyspace_;
  TransactionalPartitionHandle partition_;
  // Shared by the copies of this accessor.
  std::shared_ptr<detail::UnreadableLog> unreadable_ = std::make_shared<detail::UnreadableLog>();
};

template <velloc::Described K, velloc::Described V>
PartitionData Accessor<K, V>::partition_data() const {
  using velloc_schema::schema::named_type_of;
  using velloc_schema::schema::owned::OwnedNamedType;
  return PartitionData{name(), velloc_schema::key::key_of(name(), named_type_of<K>()),
                       velloc_schema::key::key_of(name(), named_type_of<V>()),
                       OwnedNamedType::from(named_type_of<K>()),
                       OwnedNamedType::from(named_type_of<V>())};
}

}  // namespace tarnwick::state::accessor

template <>
struct velloc::Describe<tarnwick::state::accessor::PartitionData>
    : velloc::Struct<
          "PartitionData", velloc::field<"name", &tarnwick::state::accessor::PartitionData::name>,
          velloc::field<"key_schema_key",
                        &tarnwick::state::accessor::PartitionData::key_schema_key>,
          velloc::field<"val_schema_key",
                        &tarnwick::state::accessor::PartitionData::val_schema_key>,
          velloc::field<"key_schema", &tarnwick::state::accessor::PartitionData::key_schema>,
          velloc::field<"val_schema", &tarnwick::state::accessor::PartitionData::val_schema>> {};
