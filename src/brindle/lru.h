#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brindle::lru {

namespace detail {

// Entries under a weight budget, the least recently used going first; one shard of a sharded
// cache, which locks around every call. Keys are found by one linear probe over cached hashes,
// so a lookup touches the slot array and the one entry it finds. A hit moves its entry to the
// front only once it has fallen out of the front quarter of the order, so an entry in steady
// use is not relinked on every hit; the order stays close to least-recently-used.
template <class Key, class Value, class Hash>
class Table {
 public:
  Table() { head_.prev = head_.next = &head_; }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The value under `key`, now among the most recently used; null when absent. Valid until the
  // next insert.
  const Value* get(const Key& key) {
    std::size_t i = find(key, Hash{}(key));
    if (i == NONE) return nullptr;
    Node* n = slots_[i].node.get();
    if (clock_ - n->used_at > count_ / 4) to_front(n);
    return &n->value;
  }

  // Stores `value` under `key`, replacing what was there, after letting the least recently used
  // entries go until it fits within `budget`. Values that leave are moved into `released`, for
  // the caller to drop once it has unlocked.
  void insert(const Key& key, Value value, std::uint64_t weight, std::uint64_t budget,
              std::vector<Value>& released) {
    std::size_t hash = Hash{}(key);
    if (std::size_t i = find(key, hash); i != NONE) {
      released.push_back(std::move(remove(i)->value));
    }
    while (count_ > 0 && weight_ + weight > budget) {
      Node* last = static_cast<Node*>(head_.prev);
      released.push_back(std::move(remove(find(last->key, last->hash))->value));
    }
    if ((count_ + 1) * 2 > slots_.size()) grow();
    auto node = std::make_unique<Node>(Node{{}, key, std::move(value), weight, hash, 0});
    to_front(node.get());
    place(hash, std::move(node));
    ++count_;
    weight_ += weight;
  }

  std::uint64_t weight() const { return weight_; }
  std::size_t len() const { return count_; }

 private:
  static constexpr std::size_t NONE = ~std::size_t{0};

  struct Links {
    Links* prev = nullptr;
    Links* next = nullptr;
  };
  struct Node : Links {
    Key key;
    Value value;
    std::uint64_t weight;
    std::size_t hash;
    std::uint64_t used_at;  // clock_ when last put at the front
  };
  struct Slot {
    std::size_t hash = 0;
    std::unique_ptr<Node> node;  // none: the slot is free
  };

  std::size_t mask() const { return slots_.size() - 1; }

  std::size_t find(const Key& key, std::size_t hash) const {
    if (slots_.empty()) return NONE;
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (!s.node) return NONE;
      if (s.hash == hash && s.node->key == key) return i;
    }
  }

  void place(std::size_t hash, std::unique_ptr<Node> node) {
    std::size_t i = hash & mask();
    while (slots_[i].node) i = (i + 1) & mask();
    slots_[i] = Slot{hash, std::move(node)};
  }

  void to_front(Node* n) {
    if (n->prev != nullptr) {
      n->prev->next = n->next;
      n->next->prev = n->prev;
    }
    n->prev = &head_;
    n->next = head_.next;
    head_.next->prev = n;
    head_.next = n;
    n->used_at = ++clock_;
  }

  // Takes the entry of slot i out of the table and the order. The entries after it in its probe
  // run shift back, so that no probe meets a hole before its key.
  std::unique_ptr<Node> remove(std::size_t i) {
    std::unique_ptr<Node> out = std::move(slots_[i].node);
    for (std::size_t j = (i + 1) & mask(); slots_[j].node; j = (j + 1) & mask()) {
      std::size_t home = slots_[j].hash & mask();
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) {
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    }
    out->prev->next = out->next;
    out->next->prev = out->prev;
    --count_;
    weight_ -= out->weight;
    return out;
  }

  void grow() {
    std::vector<Slot> old =
        std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(16, slots_.size() * 2)));
    for (Slot& s : old) {
      if (s.node) place(s.hash, std::move(s.node));
    }
  }

  std::vector<Slot> slots_;  // a power of two long, at most half full
  Links head_;               // head_.next is the most recently used, head_.prev the least
  std::size_t count_ = 0;
  std::uint64_t weight_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace detail

// Values under a byte budget, in shards of least-recently-used tables so that concurrent users
// seldom meet on one mutex. Values are handed out as copies (shared handles in practice); one
// stays valid for its holder after the cache lets it go. An entry heavier than a shard's share
// of the budget is not kept; capacity 0 keeps nothing.
template <class Key, class Value, class Hash>
class ShardedLru {
 public:
  explicit ShardedLru(std::uint64_t capacity_bytes) : capacity_(capacity_bytes) {
    std::uint64_t wanted = capacity_bytes / BYTES_PER_SHARD;
    std::size_t count =
        std::bit_floor(static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, 1, MAX_SHARDS)));
    shard_capacity_ = capacity_bytes / count;
    shards_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<Shard>());
  }

  // The value under `key`, which becomes (about) the most recently used.
  std::optional<Value> get(const Key& key) {
    if (capacity_ == 0) return std::nullopt;
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mutex);
    const Value* v = shard.table.get(key);
    if (v == nullptr) return std::nullopt;
    return *v;
  }

  // Stores a value, replacing one under the same key, and lets the least recently used go
  // until the shard is within its budget.
  void insert(const Key& key, Value value, std::uint64_t weight) {
    if (capacity_ == 0 || weight > shard_capacity_) return;
    Shard& shard = shard_for(key);
    std::vector<Value> released;  // dropped after the lock
    std::lock_guard lock(shard.mutex);
    shard.table.insert(key, std::move(value), weight, shard_capacity_, released);
  }

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t weight() const {
    std::uint64_t total = 0;
    for (const auto& s : shards_) {
      std::lock_guard lock(s->mutex);
      total += s->table.weight();
    }
    return total;
  }
  std::size_t len() const {
    std::size_t total = 0;
    for (const auto& s : shards_) {
      std::lock_guard lock(s->mutex);
      total += s->table.len();
    }
    return total;
  }

 private:
  static constexpr std::uint64_t BYTES_PER_SHARD = 256 * 1024;
  static constexpr std::uint64_t MAX_SHARDS = 64;

  struct Shard {
    mutable std::mutex mutex;
    detail::Table<Key, Value, Hash> table;
  };

  // The low bits pick the slot within a shard; the shard comes from the high bits.
  Shard& shard_for(const Key& key) { return *shards_[(Hash{}(key) >> 48) & (shards_.size() - 1)]; }

  std::uint64_t capacity_;
  std::uint64_t shard_capacity_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

// Spreads the bits of a 64-bit value over the whole word (a finaliser of the murmur family).
inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The hash of a key of three 64-bit numbers: an owner id, a file id and an offset.
inline std::size_t hash_triple(std::uint64_t owner, std::uint64_t file, std::uint64_t offset) {
  return mix(owner * 0x9e3779b97f4a7c15ULL ^ mix(file) ^ (offset * 31));
}

}  // namespace brindle::lru
