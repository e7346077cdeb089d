#pragma once

#include <cstdint>

#include "sedgeline/compaction/compaction.h"

namespace sedgeline::compaction::tiered {

// Once level i holds base_size × level_ratio^(i + 1) bytes, merges up to `level_ratio` of its
// oldest segments into level i + 1. Levels holding or receiving a running merge are left alone.
// With nothing to do, the maintenance strategy keeps level 0 in shape.
class Strategy : public CompactionStrategy {
 public:
  Strategy(std::uint32_t base_size, std::uint8_t level_ratio)
      : base_size_(base_size), level_ratio_(level_ratio) {}

  Choice choose(const level_manifest::LevelManifest& levels,
                const config::Config& config) const override;

 private:
  std::uint32_t base_size_;
  std::uint8_t level_ratio_;
};

}  // namespace sedgeline::compaction::tiered
