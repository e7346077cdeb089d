#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace brindle::lru {

// Values under a byte budget, in shards of least-recently-used lists so that concurrent users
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

  // The value under `key`, which becomes the most recently used.
  std::optional<Value> get(const Key& key) {
    if (capacity_ == 0) return std::nullopt;
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
    return it->second->value;
  }

  // Stores a value, replacing one under the same key, and lets the least recently used go
  // until the shard is within its budget.
  void insert(const Key& key, Value value, std::uint64_t weight) {
    if (capacity_ == 0 || weight > shard_capacity_) return;
    Shard& shard = shard_for(key);
    std::list<Entry> evicted;  // released after the lock
    std::lock_guard lock(shard.mutex);
    if (auto it = shard.map.find(key); it != shard.map.end()) {
      shard.weight -= it->second->weight;
      evicted.splice(evicted.end(), shard.lru, it->second);
      shard.map.erase(it);
    }
    while (!shard.lru.empty() && shard.weight + weight > shard_capacity_) {
      auto last = std::prev(shard.lru.end());
      shard.weight -= last->weight;
      shard.map.erase(last->key);
      evicted.splice(evicted.end(), shard.lru, last);
    }
    shard.lru.push_front(Entry{key, std::move(value), weight});
    shard.map.emplace(key, shard.lru.begin());
    shard.weight += weight;
  }

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t weight() const {
    std::uint64_t total = 0;
    for (const auto& s : shards_) {
      std::lock_guard lock(s->mutex);
      total += s->weight;
    }
    return total;
  }
  std::size_t len() const {
    std::size_t total = 0;
    for (const auto& s : shards_) {
      std::lock_guard lock(s->mutex);
      total += s->map.size();
    }
    return total;
  }

 private:
  static constexpr std::uint64_t BYTES_PER_SHARD = 256 * 1024;
  static constexpr std::uint64_t MAX_SHARDS = 64;

  struct Entry {
    Key key;
    Value value;
    std::uint64_t weight;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::list<Entry> lru;  // most recent first
    std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> map;
    std::uint64_t weight = 0;
  };

  Shard& shard_for(const Key& key) { return *shards_[Hash{}(key) & (shards_.size() - 1)]; }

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
