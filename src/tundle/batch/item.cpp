/*
 * Builds batch items within fixed size limits: partition names of 1 to 255 bytes, keys of 1 to
 * 65535, values of 0 to UINT32_MAX.
 */
#include "tundle/batch/item.h"

#include <cstdint>

#include "tundle/fatal.h"

namespace tundle::batch::item {

Item Item::make(brindle::Slice partition, brindle::Slice key, brindle::Slice value,
                sedgeline::ValueType value_type) {
  if (partition.empty()) fatal("assertion failed: !p.is_empty()");
  if (key.empty()) fatal("assertion failed: !k.is_empty()");
  if (partition.size() > 255) fatal("Partition name too long");
  if (key.size() > 65535) fatal("Keys can be up to 65535 bytes long");
  if (value.size() > UINT32_MAX) fatal("Values can be up to 2^32 bytes long");
  // The slices are moved only after the checks have read their sizes.
  return Item{std::move(partition), std::move(key), std::move(value), value_type};
}

}  // namespace tundle::batch::item
