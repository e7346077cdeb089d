#pragma once

#include "sedgeline/compaction/compaction.h"

namespace sedgeline::compaction::maintenance {

// Keeps level 0 at no more than 20 visible segments: merges, within level 0, the run of
// consecutive segments (in age order) of smallest total size that brings it back to 20. A run
// never contains or straddles a segment of a running merge. The fallback of the first-in
// first-out and tiered strategies.
class Strategy : public CompactionStrategy {
 public:
  Choice choose(const level_manifest::LevelManifest& levels,
                const config::Config& config) const override;
};

}  // namespace sedgeline::compaction::maintenance
