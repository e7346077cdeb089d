#pragma once

#include "brindle/slice/slice_arc.h"
#include "sedgeline/value_type.h"

namespace tundle::batch::item {

// One write of a batch: partition name, key, value (empty for a tombstone) and value type.
struct Item {
  brindle::Slice partition;
  brindle::Slice key;
  brindle::Slice value;
  sedgeline::ValueType value_type = sedgeline::ValueType::Value;

  // Checks what one journal item can carry; a violation is a caller's error and stops the
  // process.
  static Item make(brindle::Slice partition, brindle::Slice key, brindle::Slice value,
                   sedgeline::ValueType value_type);
};

}  // namespace tundle::batch::item
