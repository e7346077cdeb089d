#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fsio/testing.h"
#include "sedgeline/any_tree.h"
#include "sedgeline/segment/writer.h"
#include "testkit/files.h"

// Fixtures for the tests of this library and of the libraries built on it: entries, segments
// written directly, trees with segments placed in given levels, a file system that fails on
// demand. Helpers that know nothing of trees are in testkit.
namespace sedgeline::testing {

using fsio::testing::FaultyFileSystem;

inline InternalValue value(std::string_view key, std::string_view v, SeqNo seqno) {
  return InternalValue::from_components(key, v, seqno, ValueType::Value);
}

inline brindle::Slice s(std::string_view bytes) { return brindle::Slice::from(bytes); }

inline InternalValue entry(std::string_view key, SeqNo seqno, ValueType type = ValueType::Value) {
  return InternalValue::from_components(key, type == ValueType::Value ? "v" : "", seqno, type);
}

// Writes sorted entries into segment `id` of `folder` and opens it.
inline segment::Segment write_segment(
    const std::filesystem::path& folder, std::uint64_t id, const std::vector<InternalValue>& items,
    std::uint64_t tree_id, const std::shared_ptr<block_cache::BlockCache>& cache,
    const std::shared_ptr<descriptor_table::FileDescriptorTable>& table,
    std::uint32_t block_size = 4096, CompressionType compression = CompressionType::None,
    segment::writer::BloomConstructionPolicy bloom =
        segment::writer::BloomConstructionPolicy::fp(0.0001f),
    const std::shared_ptr<fsio::FileSystem>& files = fsio::os()) {
  auto w = segment::writer::Writer::create({files, folder, id, block_size, block_size});
  if (!w) throw std::runtime_error(w.error().to_string());
  w->use_compression(compression);
  w->use_bloom_policy(bloom);
  for (const auto& v : items) {
    if (auto r = w->write(v); !r) throw std::runtime_error(r.error().to_string());
  }
  auto trailer = std::move(*w).finish();
  if (!trailer || !*trailer) throw std::runtime_error("segment not written");
  auto seg = segment::writer::open_written(files, folder / std::to_string(id), **trailer, tree_id,
                                           cache, table);
  if (!seg) throw std::runtime_error(seg.error().to_string());
  return *seg;
}

}  // namespace sedgeline::testing

namespace sedgeline::testing {

// Writes entries as a new segment of the tree (id from the tree's counter) and opens it.
inline segment::Segment tree_segment(const tree::Tree& t, const std::vector<InternalValue>& items,
                                     std::uint32_t block_size = 1024) {
  std::uint64_t id = t.inner()->segment_id_counter()->fetch_add(1);
  auto w = segment::writer::Writer::create(
      {t.config().file_system(), t.segments_folder(), id, block_size, block_size});
  if (!w) throw std::runtime_error(w.error().to_string());
  w->use_compression(t.config().compression());
  for (const auto& v : items) {
    if (auto r = w->write(v); !r) throw std::runtime_error(r.error().to_string());
  }
  auto seg = t.consume_writer(id, std::move(*w));
  if (!seg || !*seg) throw std::runtime_error("segment not written");
  return **seg;
}

// Puts segments into a level of the tree as one change of its levels, the way a compaction's
// swap does: a fixture for levels that only compactions would otherwise reach.
inline void add_to_level(const tree::Tree& t, std::vector<segment::Segment> segs,
                         std::uint8_t level) {
  auto r = t.inner()->with_levels_write(
      [&](auto& levels) { return levels.atomic_swap(std::move(segs), level, {}); });
  if (!r) throw std::runtime_error(r.error().to_string());
}

// A failure of a replacement of the "levels" file of the tree in `folder` after its rename took
// place, which leaves either list under the name. `arm` makes `files` fail there (every time: a
// tree whose levels are unsettled writes them no more).
struct UnsettlingFailure {
  const char* name;
  void (*arm)(FaultyFileSystem& files, const std::filesystem::path& folder);
  bool replaced;  // the new list is in place
};
inline const std::vector<UnsettlingFailure>& unsettling_failures() {
  using Op = FaultyFileSystem::Op;
  static const std::vector<UnsettlingFailure> cases = {
      {"folder sync",
       [](FaultyFileSystem& f, const std::filesystem::path& folder) {
         f.fail = [folder](Op op, const auto& p) { return op == Op::SyncDir && p == folder; };
       },
       true},
      // The rename's own error is got over (the new list is found in place); the sync is not.
      {"rename failed once done, then the folder sync",
       [](FaultyFileSystem& f, const std::filesystem::path& folder) {
         f.fail_after_rename = [folder](const auto& p) { return p == folder / "levels"; };
         f.fail = [folder](Op op, const auto& p) { return op == Op::SyncDir && p == folder; };
       },
       true},
  };
  return cases;
}

// Rotates the active memtable, flushes it whole and registers the segment in level 0.
inline void flush_active(const any_tree::AnyTree& t, SeqNo seqno_threshold = 0) {
  auto sealed = t.index_tree().rotate_memtable();
  if (!sealed) return;
  auto [id, m] = *sealed;
  auto seg = t.flush_memtable(id, *m, seqno_threshold);
  if (!seg) throw std::runtime_error(seg.error().to_string());
  std::vector<segment::Segment> segs;
  if (*seg) segs.push_back(**seg);
  std::uint64_t ids[] = {id};
  if (auto r = t.register_segments(std::move(segs), ids); !r) {
    throw std::runtime_error(r.error().to_string());
  }
}

}  // namespace sedgeline::testing
