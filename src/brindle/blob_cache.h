#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "brindle/handle.h"
#include "brindle/lru.h"
#include "brindle/slice/slice_arc.h"

namespace brindle::blob_cache {

struct CacheKey {
  std::uint64_t vlog_id;
  std::uint64_t segment_id;
  std::uint64_t offset;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// Values read from value logs, after decompression, under a byte budget; an entry weighs its
// value's length. One cache may serve several value logs: their ids keep the entries apart.
class BlobCache {
 public:
  explicit BlobCache(std::uint64_t capacity_bytes) : entries_(capacity_bytes) {}
  static std::shared_ptr<BlobCache> with_capacity_bytes(std::uint64_t bytes) {
    return std::make_shared<BlobCache>(bytes);
  }

  std::optional<Slice> get(std::uint64_t vlog_id, const handle::ValueHandle& handle) {
    return entries_.get({vlog_id, handle.segment_id, handle.offset});
  }
  void insert(std::uint64_t vlog_id, const handle::ValueHandle& handle, Slice value) {
    std::uint64_t weight = value.size();
    entries_.insert({vlog_id, handle.segment_id, handle.offset}, std::move(value), weight);
  }

  std::uint64_t capacity() const { return entries_.capacity(); }
  std::uint64_t weight() const { return entries_.weight(); }
  std::size_t len() const { return entries_.len(); }

 private:
  struct KeyHash {
    std::size_t operator()(const CacheKey& k) const noexcept {
      return lru::hash_triple(k.vlog_id, k.segment_id, k.offset);
    }
  };
  lru::ShardedLru<CacheKey, Slice, KeyHash> entries_;
};

}  // namespace brindle::blob_cache
