#include "sedgeline/block_cache.h"

#include <algorithm>
#include <bit>

#include "sedgeline/fatal.h"

namespace sedgeline::block_cache {

namespace {
constexpr std::uint64_t BYTES_PER_SHARD = 256 * 1024;
constexpr std::size_t MAX_SHARDS = 64;

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}
}  // namespace

std::size_t BlockCache::KeyHash::operator()(const CacheKey& k) const noexcept {
  return mix(k.tree_id * 0x9e3779b97f4a7c15ULL ^ mix(k.segment_id) ^ (k.offset * 31));
}

BlockCache::BlockCache(std::uint64_t capacity_bytes) : capacity_(capacity_bytes) {
  std::uint64_t wanted = capacity_bytes / BYTES_PER_SHARD;
  std::size_t count =
      std::bit_floor(static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, 1, MAX_SHARDS)));
  shard_capacity_ = capacity_bytes / count;
  shards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<Shard>());
}

BlockCache::Shard& BlockCache::shard_for(const CacheKey& key) {
  return *shards_[KeyHash{}(key) & (shards_.size() - 1)];
}

BlockCache::Value* BlockCache::lookup(const CacheKey& key, Shard& shard) {
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return nullptr;
  shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
  return &it->second->value;
}

template <std::size_t KIND>
auto BlockCache::lookup_kind(const CacheKey& key, const char* wrong_kind)
    -> std::variant_alternative_t<KIND, Value> {
  if (capacity_ == 0) return nullptr;
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  Value* v = lookup(key, shard);
  if (v == nullptr) return nullptr;
  auto* block = std::get_if<KIND>(v);
  if (block == nullptr) fatal(wrong_kind);
  return *block;
}

std::shared_ptr<const segment::block::DataBlock> BlockCache::lookup_data_block(
    std::uint64_t tree_id, std::uint64_t segment_id, std::uint64_t offset) {
  return lookup_kind<0>({tree_id, segment_id, offset}, "Accessed Right on Left value");
}

std::shared_ptr<const segment::block::IndexBlock> BlockCache::lookup_index_block(
    std::uint64_t tree_id, std::uint64_t segment_id, std::uint64_t offset) {
  return lookup_kind<1>({tree_id, segment_id, offset}, "Accessed Left on Right value");
}

void BlockCache::store(const CacheKey& key, Value value, std::uint64_t weight) {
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

void BlockCache::store_data_block(std::uint64_t tree_id, std::uint64_t segment_id,
                                  std::uint64_t offset,
                                  std::shared_ptr<const segment::block::DataBlock> block) {
  std::uint64_t weight = block->header.uncompressed_length;
  store({tree_id, segment_id, offset}, Value(std::in_place_index<0>, std::move(block)), weight);
}

void BlockCache::store_index_block(std::uint64_t tree_id, std::uint64_t segment_id,
                                   std::uint64_t offset,
                                   std::shared_ptr<const segment::block::IndexBlock> block) {
  std::uint64_t weight = block->header.uncompressed_length;
  store({tree_id, segment_id, offset}, Value(std::in_place_index<1>, std::move(block)), weight);
}

std::uint64_t BlockCache::weight() const {
  std::uint64_t total = 0;
  for (const auto& s : shards_) {
    std::lock_guard lock(s->mutex);
    total += s->weight;
  }
  return total;
}

std::size_t BlockCache::len() const {
  std::size_t total = 0;
  for (const auto& s : shards_) {
    std::lock_guard lock(s->mutex);
    total += s->map.size();
  }
  return total;
}

}  // namespace sedgeline::block_cache
