#pragma once

#include <vector>

#include "sedgeline/value_type.h"
#include "tundle/batch/item.h"

namespace tundle::batch {

// The writes of one commit under the one seqno it drew, as the journal holds them.
struct Batch {
  sedgeline::SeqNo seqno = 0;
  std::vector<item::Item> items;
};

}  // namespace tundle::batch
