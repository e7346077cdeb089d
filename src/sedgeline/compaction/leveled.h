#pragma once

#include <cstdint>

#include "sedgeline/compaction/compaction.h"

namespace sedgeline::compaction::leveled {

// Keeps each level i ≥ 1 at no more than target_size × level_ratio^i bytes by pushing its
// cheapest run of segments into level i + 1 (moving it when nothing below overlaps), and
// compacts level 0 once it holds l0_threshold segments. Levels holding a running merge are
// left alone.
class Strategy : public CompactionStrategy {
 public:
  Strategy(std::uint32_t target_size, std::uint8_t l0_threshold, std::uint8_t level_ratio)
      : target_size_(target_size), l0_threshold_(l0_threshold), level_ratio_(level_ratio) {}

  Choice choose(const level_manifest::LevelManifest& levels,
                const config::Config& config) const override;

 private:
  std::uint32_t target_size_;
  std::uint8_t l0_threshold_;
  std::uint8_t level_ratio_;
};

// target × 1.1 in single precision, truncated: the output size of merges of a wholly disjoint
// tree's level 0.
std::uint64_t widened_target(std::uint32_t target_size);

}  // namespace sedgeline::compaction::leveled
