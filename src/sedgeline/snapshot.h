#pragma once

#include <optional>
#include <string_view>

#include "sedgeline/any_tree.h"

namespace sedgeline::snapshot {

// A read view of one tree at one seqno: sees the versions whose seqno is below it. Holds the
// tree alive, no lock and no version.
struct Snapshot {
  any_tree::AnyTree tree;
  SeqNo seqno;

  // The value of the newest visible version, absent when there is none or it is a tombstone.
  Result<std::optional<brindle::Slice>> get(std::string_view key) const;
};

}  // namespace sedgeline::snapshot
