/*
 * Keeps data and index blocks in one weighted store keyed by tree, segment and offset. Both kinds
 * share the key space, so a block must be looked up as the kind it was stored as: a miss gives
 * null, but the wrong kind is fatal.
 */
#include "sedgeline/block_cache.h"

#include "sedgeline/fatal.h"

namespace sedgeline::block_cache {

template <std::size_t KIND>
auto BlockCache::lookup_kind(const CacheKey& key, const char* wrong_kind)
    -> std::variant_alternative_t<KIND, Value> {
  std::optional<Value> v = blocks_.get(key);
  if (!v) return nullptr;
  auto* block = std::get_if<KIND>(&*v);
  if (block == nullptr) fatal(wrong_kind);
  // v is this call's own copy of the entry, so moving the pointer out of it leaves the cache's
  // reference in place.
  return std::move(*block);
}

std::shared_ptr<const segment::block::DataBlock> BlockCache::lookup_data_block(
    std::uint64_t tree_id, std::uint64_t segment_id, std::uint64_t offset) {
  return lookup_kind<0>({tree_id, segment_id, offset}, "Accessed Right on Left value");
}

std::shared_ptr<const segment::block::IndexBlock> BlockCache::lookup_index_block(
    std::uint64_t tree_id, std::uint64_t segment_id, std::uint64_t offset) {
  return lookup_kind<1>({tree_id, segment_id, offset}, "Accessed Left on Right value");
}

void BlockCache::store_data_block(std::uint64_t tree_id, std::uint64_t segment_id,
                                  std::uint64_t offset,
                                  std::shared_ptr<const segment::block::DataBlock> block) {
  // Read before block is moved from: the arguments of the insert have no fixed order of
  // evaluation, and a moved-from shared_ptr is null.
  std::uint64_t weight = block->header.uncompressed_length;
  blocks_.insert({tree_id, segment_id, offset}, Value(std::in_place_index<0>, std::move(block)),
                 weight);
}

void BlockCache::store_index_block(std::uint64_t tree_id, std::uint64_t segment_id,
                                   std::uint64_t offset,
                                   std::shared_ptr<const segment::block::IndexBlock> block) {
  std::uint64_t weight = block->header.uncompressed_length;
  blocks_.insert({tree_id, segment_id, offset}, Value(std::in_place_index<1>, std::move(block)),
                 weight);
}

}  // namespace sedgeline::block_cache
