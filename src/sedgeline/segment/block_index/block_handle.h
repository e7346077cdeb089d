#pragma once

#include <cstdint>

#include "brindle/slice/slice_arc.h"

namespace sedgeline::segment::block_index::block_handle {

// Points to a block: the file offset of its header and the last user key it holds.
struct KeyedBlockHandle {
  std::uint64_t offset = 0;
  brindle::Slice end_key;

  friend bool operator==(const KeyedBlockHandle&, const KeyedBlockHandle&) = default;
};

}  // namespace sedgeline::segment::block_index::block_handle
