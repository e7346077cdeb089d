#pragma once

#include <optional>
#include <string_view>

#include "sedgeline/blob_tree/value.h"
#include "sedgeline/tree/tree.h"

namespace sedgeline::blob_tree::index {

// The standard tree of a blob tree: every key, with values that are encoded MaybeInlineValue
// records (tombstones keep empty values).
class IndexTree : public tree::Tree {
 public:
  explicit IndexTree(tree::Tree tree) : tree::Tree(std::move(tree)) {}

  // The decoded value of the newest version of `key` visible below `seqno`; absent when there
  // is none or it is a tombstone. A value that does not decode is the Decode error.
  Result<std::optional<value::MaybeInlineValue>> get_internal_with_seqno(std::string_view key,
                                                                         SeqNo seqno) const;
};

}  // namespace sedgeline::blob_tree::index
