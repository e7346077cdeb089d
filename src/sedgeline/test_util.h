/*
 * Builds entries and segments, puts segments into chosen tree levels and injects failures into
 * file operations, all for tests. The segment helpers run entries through the segment writer and
 * return the opened segment; a failed step throws std::runtime_error, so callers get a plain
 * value. tree_segment and add_to_level combine to fill a level directly, while flush_active takes
 * the path of rotating, flushing and registering. FaultyFileSystem stands apart from them: it asks
 * one replaceable predicate and otherwise forwards to file::os().
 */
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

#include "brindle/test_util.h"
#include "sedgeline/any_tree.h"
#include "sedgeline/segment/writer.h"

// Helpers shared by the tests of this library.
namespace sedgeline::testing {

using brindle::testing::hex;
using brindle::testing::read_all;
using brindle::testing::TempDir;
using brindle::testing::write_file;

inline InternalValue value(std::string_view key, std::string_view v, SeqNo seqno) {
  return InternalValue::from_components(key, v, seqno, ValueType::Value);
}

inline brindle::Slice s(std::string_view bytes) { return brindle::Slice::from(bytes); }

// Only ValueType::Value carries bytes, the fixed "v"; a tombstone of either kind gets an empty
// value.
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
        segment::writer::BloomConstructionPolicy::fp(0.0001f)) {
  auto w = segment::writer::Writer::create({folder, id, block_size, block_size});
  if (!w) throw std::runtime_error(w.error().to_string());
  w->use_compression(compression);
  w->use_bloom_policy(bloom);
  for (const auto& v : items) {
    if (auto r = w->write(v); !r) throw std::runtime_error(r.error().to_string());
  }
  // finish consumes the writer, hence the move. It can fail or succeed without a trailer, and both
  // cases end in the same exception.
  auto trailer = std::move(*w).finish();
  if (!trailer || !*trailer) throw std::runtime_error("segment not written");
  // The file is opened by the decimal form of `id`: segment 7 is folder/7.
  auto seg =
      segment::writer::open_written(folder / std::to_string(id), **trailer, tree_id, cache, table);
  if (!seg) throw std::runtime_error(seg.error().to_string());
  return *seg;
}

}  // namespace sedgeline::testing

namespace sedgeline::testing {

// The operating system's file system, with failures injected where `fail` says so.
class FaultyFileSystem : public file::FileSystem {
 public:
  // Remove covers single files and whole directories. exists and create_dir_all have no value
  // here, so they cannot be made to fail.
  enum class Op { OpenRead, Create, Append, Sync, Rename, Remove, SyncDir, List };
  // Asked before the real operation, so returning true fails it with the disk untouched. It must
  // hold a callable: an empty std::function throws when called.
  std::function<bool(Op, const std::filesystem::path&)> fail = [](Op, const auto&) {
    return false;
  };

  // Only the opening can fail; the reader returned is the plain one, so its reads are not
  // intercepted.
  file::IoResult<std::unique_ptr<file::ReadFile>> open_read(
      const std::filesystem::path& p) override {
    if (fail(Op::OpenRead, p)) return injected(p);
    return file::os().open_read(p);
  }
  file::IoResult<std::unique_ptr<file::WriteFile>> create(const std::filesystem::path& p,
                                                          bool exclusive) override {
    if (fail(Op::Create, p)) return injected(p);
    auto f = file::os().create(p, exclusive);
    if (!f) return std::unexpected(f.error());
    // The wrapper keeps a raw pointer to this object, which must therefore outlive the files it
    // creates.
    return std::make_unique<File>(std::move(*f), p, this);
  }
  // The predicate sees the destination only: for a rename of "tmp" to "levels" it must match
  // "levels".
  file::IoResult<void> rename(const std::filesystem::path& a,
                              const std::filesystem::path& b) override {
    if (fail(Op::Rename, b)) return injected(b);
    return file::os().rename(a, b);
  }
  file::IoResult<void> remove(const std::filesystem::path& p) override {
    if (fail(Op::Remove, p)) return injected(p);
    return file::os().remove(p);
  }
  file::IoResult<bool> exists(const std::filesystem::path& p) override {
    return file::os().exists(p);
  }
  file::IoResult<void> create_dir_all(const std::filesystem::path& p) override {
    return file::os().create_dir_all(p);
  }
  file::IoResult<void> sync_dir(const std::filesystem::path& p) override {
    if (fail(Op::SyncDir, p)) return injected(p);
    return file::os().sync_dir(p);
  }
  file::IoResult<std::vector<file::DirEntry>> list_dir(const std::filesystem::path& p) override {
    if (fail(Op::List, p)) return injected(p);
    return file::os().list_dir(p);
  }
  // Asked once, with the top directory, not for the entries below it.
  file::IoResult<void> remove_dir_all(const std::filesystem::path& p) override {
    if (fail(Op::Remove, p)) return injected(p);
    return file::os().remove_dir_all(p);
  }

 private:
  static std::unexpected<IoError> injected(const std::filesystem::path& p) {
    return std::unexpected(IoError::from_errno(EIO, "injected failure at " + p.string()));
  }
  // Lets append and sync fail after a successful create. The path stays the one given at creation,
  // so a later rename does not change what the predicate sees.
  class File : public file::WriteFile {
   public:
    File(std::unique_ptr<file::WriteFile> f, std::filesystem::path p, FaultyFileSystem* fs)
        : f_(std::move(f)), p_(std::move(p)), fs_(fs) {}
    // An injected failure writes nothing at all; partial writes are not simulated.
    file::IoResult<void> append(std::string_view b) override {
      if (fs_->fail(Op::Append, p_)) return injected(p_);
      return f_->append(b);
    }
    file::IoResult<void> sync() override {
      if (fs_->fail(Op::Sync, p_)) return injected(p_);
      return f_->sync();
    }
    file::IoResult<void> close() override { return f_->close(); }

   private:
    std::unique_ptr<file::WriteFile> f_;
    std::filesystem::path p_;
    // Not owned. The predicate is looked up at each call, so replacing `fail` also affects files
    // already open.
    FaultyFileSystem* fs_;
  };
};

}  // namespace sedgeline::testing

namespace sedgeline::testing {

// Writes entries as a new segment of the tree (id from the tree's counter) and opens it.
inline segment::Segment tree_segment(const tree::Tree& t, const std::vector<InternalValue>& items,
                                     std::uint32_t block_size = 1024) {
  // Taking the id from the tree's own counter keeps it distinct from those the tree draws there; a
  // failed write still uses it up.
  std::uint64_t id = t.inner()->segment_id_counter()->fetch_add(1);
  auto w = segment::writer::Writer::create({t.segments_folder(), id, block_size, block_size});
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
  // The callback moves `segs` away, so it is good for a single run.
  auto r = t.inner()->with_levels_write(
      [&](auto& levels) { return levels.atomic_swap(std::move(segs), level, {}); });
  if (!r) throw std::runtime_error(r.error().to_string());
}

// Rotates the active memtable, flushes it whole and registers the segment in level 0.
inline void flush_active(const any_tree::AnyTree& t, SeqNo seqno_threshold = 0) {
  // Nothing sealed means nothing to flush. Memtables sealed by earlier rotations are left alone.
  auto sealed = t.index_tree().rotate_memtable();
  if (!sealed) return;
  auto [id, m] = *sealed;
  auto seg = t.flush_memtable(id, *m, seqno_threshold);
  if (!seg) throw std::runtime_error(seg.error().to_string());
  std::vector<segment::Segment> segs;
  // A flush can succeed without yielding a segment; the memtable's id is then registered with an
  // empty list.
  if (*seg) segs.push_back(**seg);
  std::uint64_t ids[] = {id};
  if (auto r = t.register_segments(std::move(segs), ids); !r) {
    throw std::runtime_error(r.error().to_string());
  }
}

}  // namespace sedgeline::testing
