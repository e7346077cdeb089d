#include "sedgeline/tree/tree.h"

#include <algorithm>

#include "sedgeline/compaction/worker.h"
#include "sedgeline/fatal.h"

namespace sedgeline::tree {

std::optional<InternalValue> ignore_tombstone_value(std::optional<InternalValue> entry) {
  if (entry && entry->is_tombstone()) return std::nullopt;
  return entry;
}

void Tree::append_entry(const InternalValue& entry) const noexcept {
  critical("insert",
           [&] { inner_->with_active_memtable([&](memtable::Memtable& m) { m.insert(entry); }); });
}

void Tree::insert(brindle::Slice key, brindle::Slice value, SeqNo seqno) const {
  append_entry(
      InternalValue::from_slices(std::move(key), std::move(value), seqno, ValueType::Value));
}

void Tree::remove(brindle::Slice key, SeqNo seqno) const {
  append_entry(InternalValue::from_slices(std::move(key), {}, seqno, ValueType::Tombstone));
}

void Tree::remove_weak(brindle::Slice key, SeqNo seqno) const {
  append_entry(InternalValue::from_slices(std::move(key), {}, seqno, ValueType::WeakTombstone));
}

std::optional<std::pair<inner::MemtableId, std::shared_ptr<memtable::Memtable>>>
Tree::rotate_memtable() const noexcept {
  return critical("memtable rotation", [&] { return inner_->rotate_memtable(); });
}

std::uint32_t Tree::active_memtable_size() const {
  return inner_->with_active_memtable([](const memtable::Memtable& m) { return m.size(); });
}

std::size_t Tree::first_level_segment_count() const {
  return inner_->with_levels_read([](const level_manifest::LevelManifest& m) -> std::size_t {
    const auto& levels = m.levels();
    return levels.empty() ? 0 : levels.front()->len();
  });
}

bool Tree::is_first_level_disjoint() const {
  return inner_->with_levels_read([](const level_manifest::LevelManifest& m) {
    const auto& levels = m.levels();
    if (levels.empty()) fatal("first level should exist");
    return levels.front()->is_disjoint;
  });
}

std::optional<SeqNo> Tree::get_highest_memtable_seqno() const {
  std::optional<SeqNo> highest = inner_->active_memtable()->get_highest_seqno();
  return inner_->with_sealed_memtables([&](const inner::SealedMemtables& sealed) {
    for (const auto& [id, m] : sealed.list) {
      auto s = m->get_highest_seqno();
      if (s && (!highest || *s > *highest)) highest = s;
    }
    return highest;
  });
}

std::optional<IoError> Tree::unsettled_levels() const {
  return inner_->with_levels_read(
      [](const level_manifest::LevelManifest& m) { return m.unsettled(); });
}

std::optional<SeqNo> Tree::get_highest_persisted_seqno() const {
  return inner_->with_levels_read([](const level_manifest::LevelManifest& m) {
    std::optional<SeqNo> highest;
    for (const auto& level : m.levels()) {
      for (const auto& s : level->segments) {
        if (!highest || s.highest_seqno() > *highest) highest = s.highest_seqno();
      }
    }
    return highest;
  });
}

namespace {

// Looks for a version of `key` below `seqno` newer than `best` in the segments of one level that
// can hold one: by position in a disjoint level of at least 4 segments, else one segment at a
// time in the level's order. A segment whose versions are all older than `best` is not read.
Result<void> get_from_level(const level_manifest::level::Level& level, std::string_view key,
                            SeqNo seqno, bloom::BloomHash hash,
                            std::optional<InternalValue>& best) {
  auto consider = [&](const segment::Segment& s) -> Result<bool> {
    if (best && s.highest_seqno() <= best->key.seqno) return false;
    SEDGELINE_TRY(found, s.get_with_hash(key, seqno, hash));
    if (!found || (best && found->key.seqno <= best->key.seqno)) return false;
    best = std::move(found);
    return true;
  };
  const auto& segments = level.segments;
  if (level.is_disjoint && segments.size() >= 4) {
    auto it = std::partition_point(segments.begin(), segments.end(),
                                   [&](const auto& s) { return s.key_range().max.view() < key; });
    if (it == segments.end() || key < it->key_range().min.view()) return {};
    SEDGELINE_CHECK(consider(*it));
    return {};
  }
  for (const auto& s : segments) SEDGELINE_CHECK(consider(s));
  return {};
}

}  // namespace

// Sources are read from the newest down: the active memtable, the sealed ones newest first, then
// the levels. Every version in a memtable is newer than the segments' versions as long as
// flushes register in order; should one not, the segments' seqno ranges show it, so the newest
// version wins in any case at the price of a metadata check per segment.
Result<std::optional<InternalValue>> Tree::get_visible_entry(std::string_view key,
                                                             SeqNo seqno) const {
  std::optional<InternalValue> best =
      inner_->with_active_memtable([&](const memtable::Memtable& m) { return m.get(key, seqno); });
  if (!best) {
    inner_->with_sealed_memtables([&](const inner::SealedMemtables& sealed) {
      for (auto it = sealed.list.rbegin(); it != sealed.list.rend() && !best; ++it) {
        best = it->second->get(key, seqno);
      }
    });
  }
  if (key.size() > key::MAX_KEY_SIZE || seqno == 0) return ignore_tombstone_value(std::move(best));
  bloom::BloomHash hash = bloom::BloomFilter::get_hash(key);
  return inner_->with_levels_read(
      [&](const level_manifest::LevelManifest& m) -> Result<std::optional<InternalValue>> {
        for (const auto& level : m.levels()) {
          if (level->is_empty()) continue;
          SEDGELINE_CHECK(get_from_level(*level, key, seqno, hash, best));
        }
        return ignore_tombstone_value(std::move(best));
      });
}

range::TreeIter Tree::create_internal_range(const range::UserBound& lower,
                                            const range::UserBound& upper, SeqNo seqno,
                                            std::shared_ptr<const memtable::Memtable> extra) const {
  return critical("range creation", [&] {
    // The memtables are taken under the manifest's lock: a registration, which moves a sealed
    // memtable's data into a segment, cannot come between the two.
    return inner_->with_levels_read([&](const level_manifest::LevelManifest& levels) {
      range::Memtables memtables;
      inner_->with_memtables([&](const auto& active, const inner::SealedMemtables& sealed) {
        memtables.active = active;
        memtables.sealed.reserve(sealed.list.size());
        for (const auto& [id, m] : sealed.list) memtables.sealed.push_back(m);
      });
      memtables.extra = std::move(extra);
      return range::TreeIter::create_range(levels, std::move(memtables), lower, upper, seqno);
    });
  });
}

Result<void> Tree::compact(std::shared_ptr<const compaction::CompactionStrategy> strategy,
                           SeqNo seqno_threshold) const {
  return compaction::worker::do_compaction({inner_->id(), inner_->segment_id_counter(),
                                            inner_->config(), inner_, std::move(strategy),
                                            inner_->stop_signal(), seqno_threshold});
}

range::TreeIter Tree::create_prefix(std::string_view prefix, SeqNo seqno) const {
  auto [lower, upper] = range::prefix_to_range(prefix);
  return create_internal_range(lower, upper, seqno);
}

Result<std::optional<segment::Segment>> Tree::consume_writer(std::uint64_t segment_id,
                                                             segment::writer::Writer writer) const {
  std::filesystem::path path = writer.options().folder / std::to_string(segment_id);
  SEDGELINE_TRY(trailer, std::move(writer).finish());
  if (!trailer) return std::nullopt;
  SEDGELINE_TRY(seg, segment::writer::open_written(inner_->config().file_system(), path, *trailer,
                                                   inner_->id(), inner_->config().block_cache(),
                                                   inner_->config().descriptor_table()));
  return seg;
}

}  // namespace sedgeline::tree
