/*
 * Moves the active memtable onto the sealed list, where it stays readable until its id is retired
 * after a flush.
 */
#include "sedgeline/tree/inner.h"

#include <algorithm>

namespace sedgeline::tree::inner {

std::optional<std::pair<MemtableId, std::shared_ptr<memtable::Memtable>>>
TreeInner::rotate_memtable() {
  brindle::sync::WriteLock active(active_lock_);
  brindle::sync::WriteLock sealed(sealed_lock_);
  if (active_memtable_->is_empty()) return std::nullopt;
  auto fresh = std::make_shared<memtable::Memtable>();
  // Room is made before the exchange, so the append below cannot fail on allocation and leave the
  // old memtable in neither slot.
  sealed_memtables_.list.reserve(sealed_memtables_.list.size() + 1);
  auto old = std::exchange(active_memtable_, std::move(fresh));
  // Drawn with both locks held, so ids rise along the list.
  MemtableId id = segment_id_counter_->fetch_add(1);
  sealed_memtables_.list.emplace_back(id, old);
  return std::pair{id, std::move(old)};
}

std::vector<MemtableId> TreeInner::sealed_memtable_ids() const {
  brindle::sync::ReadLock lock(sealed_lock_);
  std::vector<MemtableId> ids;
  for (const auto& [id, m] : sealed_memtables_.list) ids.push_back(id);
  return ids;
}

void TreeInner::retire_sealed_memtables(std::span<const MemtableId> ids) {
  brindle::sync::WriteLock lock(sealed_lock_);
  // Ids that repeat or match no entry have no effect; the remaining memtables keep their order.
  std::erase_if(sealed_memtables_.list, [&](const auto& entry) {
    return std::find(ids.begin(), ids.end(), entry.first) != ids.end();
  });
}

}  // namespace sedgeline::tree::inner
