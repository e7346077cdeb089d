#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "sedgeline/config.h"
#include "sedgeline/level_manifest/level_manifest.h"
#include "sedgeline/memtable/memtable.h"

namespace sedgeline::tree::inner {

using MemtableId = std::uint64_t;

// Sealed memtables waiting for a flush, oldest first.
struct SealedMemtables {
  std::vector<std::pair<MemtableId, std::shared_ptr<memtable::Memtable>>> list;
};

std::uint64_t get_next_tree_id();

// The shared state of one open tree.
//
// Lock order: level manifest, then active memtable slot, then sealed memtables. Point reads
// take one lock at a time; a range iterator takes all three, in that order, only while it is
// built, and then holds what it reads by reference count; a compaction holds the manifest's
// lock while choosing, hiding and swapping, never while it merges. Nothing takes the level
// manifest while holding a memtable lock. An exception inside any of these critical sections is
// a fatal stop (sedgeline::critical).
struct TreeInner {
  std::uint64_t id = 0;
  config::Config config;
  std::shared_ptr<std::atomic<std::uint64_t>> segment_id_counter =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  mutable std::shared_mutex active_lock;
  std::shared_ptr<memtable::Memtable> active_memtable = std::make_shared<memtable::Memtable>();

  mutable std::shared_mutex sealed_lock;
  SealedMemtables sealed_memtables;

  mutable std::shared_mutex level_manifest_lock;
  level_manifest::LevelManifest level_manifest;

  std::shared_ptr<std::atomic<bool>> stop_signal = std::make_shared<std::atomic<bool>>(false);

  TreeInner(std::uint64_t tree_id, config::Config cfg, level_manifest::LevelManifest manifest)
      : id(tree_id), config(std::move(cfg)), level_manifest(std::move(manifest)) {}
  ~TreeInner() { stop_signal->store(true); }
};

}  // namespace sedgeline::tree::inner
