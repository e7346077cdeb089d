#pragma once

#include "sedgeline/snapshot.h"
#include "tundle/error.h"
#include "tundle/snapshot_nonce.h"

namespace tundle::tracked_snapshot {

// A read view of one partition at one instant, counted in the snapshot tracker while it lives.
struct TrackedSnapshot {
  sedgeline::snapshot::Snapshot snapshot;
  snapshot_nonce::SnapshotNonce nonce;

  // The newest value of the key below the instant; absent when there is none or it is deleted.
  Result<std::optional<brindle::Slice>> get(std::string_view key) const {
    auto r = snapshot.get(key);
    if (!r) return std::unexpected(error::Error(r.error()));
    return std::move(*r);
  }
};

}  // namespace tundle::tracked_snapshot
