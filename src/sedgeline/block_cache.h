#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "brindle/lru.h"
#include "sedgeline/segment/block.h"

namespace sedgeline::block_cache {

struct CacheKey {
  std::uint64_t tree_id;
  std::uint64_t segment_id;
  std::uint64_t offset;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// Decoded data and index blocks under a byte budget, shared by every tree of a database. Sharded
// least-recently-used lists; a hit hands out the shared block without copying it, and a block
// stays valid for its holder after the cache lets it go. An entry weighs its header's
// uncompressed_length. Capacity 0 stores nothing.
class BlockCache {
 public:
  explicit BlockCache(std::uint64_t capacity_bytes) : blocks_(capacity_bytes) {}
  static std::shared_ptr<BlockCache> with_capacity_bytes(std::uint64_t bytes) {
    return std::make_shared<BlockCache>(bytes);
  }

  std::shared_ptr<const segment::block::DataBlock> lookup_data_block(std::uint64_t tree_id,
                                                                     std::uint64_t segment_id,
                                                                     std::uint64_t offset);
  std::shared_ptr<const segment::block::IndexBlock> lookup_index_block(std::uint64_t tree_id,
                                                                       std::uint64_t segment_id,
                                                                       std::uint64_t offset);
  void store_data_block(std::uint64_t tree_id, std::uint64_t segment_id, std::uint64_t offset,
                        std::shared_ptr<const segment::block::DataBlock> block);
  void store_index_block(std::uint64_t tree_id, std::uint64_t segment_id, std::uint64_t offset,
                         std::shared_ptr<const segment::block::IndexBlock> block);

  std::uint64_t capacity() const { return blocks_.capacity(); }
  std::uint64_t weight() const { return blocks_.weight(); }
  std::size_t len() const { return blocks_.len(); }

 private:
  using Value = std::variant<std::shared_ptr<const segment::block::DataBlock>,
                             std::shared_ptr<const segment::block::IndexBlock>>;
  struct KeyHash {
    std::size_t operator()(const CacheKey& k) const noexcept {
      return brindle::lru::hash_triple(k.tree_id, k.segment_id, k.offset);
    }
  };

  template <std::size_t KIND>
  auto lookup_kind(const CacheKey& key, const char* wrong_kind)
      -> std::variant_alternative_t<KIND, Value>;

  brindle::lru::ShardedLru<CacheKey, Value, KeyHash> blocks_;
};

}  // namespace sedgeline::block_cache
