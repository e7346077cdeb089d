#pragma once

#include <cstdint>
#include <optional>

#include "sedgeline/compaction/compaction.h"

namespace sedgeline::compaction::fifo {

// Keeps the total size of a tree's segments at `limit` bytes by dropping the oldest level-0
// segments, and with a time to live (not 0) the level-0 segments older than it. Segments go in
// age order only: the walk stops at the first segment of a running merge. With nothing to drop,
// a level 0 whose segments overlap is kept in shape by the maintenance strategy.
class Strategy : public CompactionStrategy {
 public:
  Strategy(std::uint64_t limit, std::optional<std::uint64_t> ttl_seconds)
      : limit_(limit), ttl_seconds_(ttl_seconds) {}

  Choice choose(const level_manifest::LevelManifest& levels,
                const config::Config& config) const override;

 private:
  std::uint64_t limit_;
  std::optional<std::uint64_t> ttl_seconds_;
};

}  // namespace sedgeline::compaction::fifo
