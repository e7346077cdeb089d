#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "brindle/sync/annotated.h"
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

class TreeInner;

// Exclusive hold of the active memtable slot: no reader or rotation gets in while it is held,
// so a batch inserted through it lands in one memtable. It must not outlive its tree's state.
class ActiveMemtableGuard {
 public:
  explicit ActiveMemtableGuard(TreeInner& tree);
  memtable::Memtable& memtable() const;
  std::pair<std::uint32_t, std::uint32_t> insert(const InternalValue& entry) const {
    return memtable().insert(entry);
  }
  // Replaces the active memtable by an empty one.
  void clear() const;

 private:
  TreeInner* tree_;
  std::unique_lock<brindle::sync::SharedMutex> lock_;
};

// The shared state of one open tree. Each part that changes sits behind its own lock and is
// reached only through the methods below, which take that lock for the call (or for the run of
// the function they are given) and hand out nothing guarded beyond it.
//
// Lock order: level manifest, then active memtable slot, then sealed memtables. Point reads
// take one lock at a time; a range iterator takes all three, in that order, only while it is
// built, and then holds what it reads by reference count; a compaction holds the manifest's
// lock while choosing, hiding and swapping, never while it merges. Nothing takes the level
// manifest while holding a memtable lock. An exception inside any of these critical sections is
// a fatal stop (sedgeline::critical).
class TreeInner {
 public:
  TreeInner(std::uint64_t tree_id, config::Config cfg, level_manifest::LevelManifest manifest)
      : id_(tree_id), config_(std::move(cfg)), level_manifest_(std::move(manifest)) {}
  ~TreeInner() { stop_signal_->store(true); }
  TreeInner(const TreeInner&) = delete;
  TreeInner& operator=(const TreeInner&) = delete;

  std::uint64_t id() const { return id_; }
  const config::Config& config() const { return config_; }
  // Hands out the ids of memtables and segments; shared with compactions that outlive the tree.
  const std::shared_ptr<std::atomic<std::uint64_t>>& segment_id_counter() const {
    return segment_id_counter_;
  }
  // Set when the tree's last handle or its state goes; a running merge gives up when it sees it.
  const std::shared_ptr<std::atomic<bool>>& stop_signal() const { return stop_signal_; }

  // --- Level manifest (first in the lock order)

  // Runs `f(const LevelManifest&)` under the manifest's read lock and returns its result, which
  // must not refer into the manifest.
  template <class F>
  auto with_levels_read(F&& f) const BRINDLE_EXCLUDES(level_manifest_lock_) {
    brindle::sync::ReadLock lock(level_manifest_lock_);
    return std::forward<F>(f)(std::as_const(level_manifest_));
  }
  // Runs `f(LevelManifest&)` under the manifest's write lock and returns its result.
  template <class F>
  auto with_levels_write(F&& f) BRINDLE_EXCLUDES(level_manifest_lock_) {
    brindle::sync::WriteLock lock(level_manifest_lock_);
    return std::forward<F>(f)(level_manifest_);
  }
  // The levels as they are now; each level is a shared read-only object.
  std::vector<std::shared_ptr<const level_manifest::level::Level>> snapshot_of_levels() const
      BRINDLE_EXCLUDES(level_manifest_lock_) {
    brindle::sync::ReadLock lock(level_manifest_lock_);
    const auto& levels = level_manifest_.levels();
    return {levels.begin(), levels.end()};
  }

  // --- Active memtable slot (second)

  // Runs `f(Memtable&)` on the active memtable under the slot's read lock, which keeps it from
  // being swapped out meanwhile; a memtable takes concurrent inserts and reads.
  template <class F>
  auto with_active_memtable(F&& f) const BRINDLE_EXCLUDES(active_lock_) {
    brindle::sync::ReadLock lock(active_lock_);
    return std::forward<F>(f)(*active_memtable_);
  }
  // The active memtable as it is now; it stays valid (and may be sealed) after the call.
  std::shared_ptr<memtable::Memtable> active_memtable() const BRINDLE_EXCLUDES(active_lock_) {
    brindle::sync::ReadLock lock(active_lock_);
    return active_memtable_;
  }
  ActiveMemtableGuard lock_active_memtable() { return ActiveMemtableGuard(*this); }

  // Seals a non-empty active memtable under the next id (both slots' write locks, in order);
  // nothing when it is empty.
  std::optional<std::pair<MemtableId, std::shared_ptr<memtable::Memtable>>> rotate_memtable()
      BRINDLE_EXCLUDES(active_lock_, sealed_lock_);

  // Runs `f(const shared_ptr<Memtable>& active, const SealedMemtables&)` under the read locks of
  // both memtable slots, taken in order, and returns its result.
  template <class F>
  auto with_memtables(F&& f) const BRINDLE_EXCLUDES(active_lock_, sealed_lock_) {
    brindle::sync::ReadLock active(active_lock_);
    brindle::sync::ReadLock sealed(sealed_lock_);
    return std::forward<F>(f)(std::as_const(active_memtable_), std::as_const(sealed_memtables_));
  }

  // --- Sealed memtables (last)

  // Runs `f(const SealedMemtables&)` under the sealed memtables' read lock.
  template <class F>
  auto with_sealed_memtables(F&& f) const BRINDLE_EXCLUDES(sealed_lock_) {
    brindle::sync::ReadLock lock(sealed_lock_);
    return std::forward<F>(f)(std::as_const(sealed_memtables_));
  }
  // The ids of the sealed memtables, oldest first.
  std::vector<MemtableId> sealed_memtable_ids() const BRINDLE_EXCLUDES(sealed_lock_);
  // Drops the sealed memtables whose id is in `ids`.
  void retire_sealed_memtables(std::span<const MemtableId> ids) BRINDLE_EXCLUDES(sealed_lock_);

 private:
  friend class ActiveMemtableGuard;

  const std::uint64_t id_;
  const config::Config config_;
  const std::shared_ptr<std::atomic<std::uint64_t>> segment_id_counter_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::shared_ptr<std::atomic<bool>> stop_signal_ =
      std::make_shared<std::atomic<bool>>(false);

  mutable brindle::sync::SharedMutex level_manifest_lock_;
  level_manifest::LevelManifest level_manifest_ BRINDLE_GUARDED_BY(level_manifest_lock_);

  mutable brindle::sync::SharedMutex active_lock_ BRINDLE_ACQUIRED_AFTER(level_manifest_lock_);
  std::shared_ptr<memtable::Memtable> active_memtable_ BRINDLE_GUARDED_BY(active_lock_) =
      std::make_shared<memtable::Memtable>();

  mutable brindle::sync::SharedMutex sealed_lock_ BRINDLE_ACQUIRED_AFTER(active_lock_);
  SealedMemtables sealed_memtables_ BRINDLE_GUARDED_BY(sealed_lock_);
};

inline ActiveMemtableGuard::ActiveMemtableGuard(TreeInner& tree)
    : tree_(&tree), lock_(tree.active_lock_) {}

inline memtable::Memtable& ActiveMemtableGuard::memtable() const {
  tree_->active_lock_.assert_held();  // by lock_
  return *tree_->active_memtable_;
}

inline void ActiveMemtableGuard::clear() const {
  tree_->active_lock_.assert_held();  // by lock_
  tree_->active_memtable_ = std::make_shared<memtable::Memtable>();
}

}  // namespace sedgeline::tree::inner
