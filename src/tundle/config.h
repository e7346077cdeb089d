#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "brindle/blob_cache.h"
#include "fsio/file_system.h"
#include "sedgeline/block_cache.h"
#include "sedgeline/descriptor_table.h"

namespace tundle::config {

// How a keyspace is opened: its folder, the caches shared by its trees and its budgets.
class Config {
 public:
  // The folder made absolute against the current working folder (lexically), every other
  // setting at its default.
  explicit Config(const std::filesystem::path& path);

  // Settings by size, for users of the database that need not know the trees' own types: each
  // gives the keyspace a fresh cache or table of its own.
  Config& block_cache_bytes(std::uint64_t bytes);
  Config& blob_cache_bytes(std::uint64_t bytes);
  // At most `files` open segment files across the keyspace's trees, each with up to
  // `handles_per_file` descriptors for concurrent reads.
  Config& max_open_files(std::size_t files, std::size_t handles_per_file);

  Config& block_cache(std::shared_ptr<sedgeline::block_cache::BlockCache> cache) {
    block_cache_ = std::move(cache);
    return *this;
  }
  Config& blob_cache(std::shared_ptr<brindle::blob_cache::BlobCache> cache) {
    blob_cache_ = std::move(cache);
    return *this;
  }
  Config& descriptor_table(std::shared_ptr<sedgeline::descriptor_table::FileDescriptorTable> t) {
    descriptor_table_ = std::move(t);
    return *this;
  }
  // Where the keyspace reaches its files (the journal, the markers, every partition's tree and
  // value log); the operating system's by default. A test puts failures behind it.
  Config& file_system(std::shared_ptr<fsio::FileSystem> files);
  Config& max_journaling_size(std::uint64_t bytes) {
    max_journaling_size_ = bytes;
    return *this;
  }
  Config& max_write_buffer_size(std::uint64_t bytes) {
    max_write_buffer_size_ = bytes;
    return *this;
  }
  Config& flush_workers(std::uint64_t n) {
    flush_workers_ = n;
    return *this;
  }
  Config& compaction_workers(std::uint64_t n) {
    compaction_workers_ = n;
    return *this;
  }
  Config& fsync_ms(std::optional<std::uint16_t> ms) {
    fsync_ms_ = ms;
    return *this;
  }
  Config& clean_path_on_drop(bool on) {
    clean_path_on_drop_ = on;
    return *this;
  }
  Config& manual_journal_persist(bool on) {
    manual_journal_persist_ = on;
    return *this;
  }
  // Background work that failed (a flush, a compaction, a new journal, deleting old ones) is tried
  // again after `first`, then after pauses that double, up to `longest`.
  Config& retry_pauses(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
    first_retry_pause_ = first;
    longest_retry_pause_ = std::max(first, longest);
    return *this;
  }
  // How long the keyspace waits for failing work before it gives up its budgets: a flush or a
  // new journal failing that long with no success poisons the journal with that failure; so do
  // the journals or the write buffer past their budget that long with no progress (a flush that
  // the disk takes, however slowly, is progress), naming the failing work if any (Monitor):
  // writes are never halted for good in silence.
  Config& failure_limit(std::chrono::milliseconds limit) {
    failure_limit_ = limit;
    return *this;
  }

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<sedgeline::block_cache::BlockCache>& block_cache() const {
    return block_cache_;
  }
  const std::shared_ptr<brindle::blob_cache::BlobCache>& blob_cache() const { return blob_cache_; }
  const std::shared_ptr<sedgeline::descriptor_table::FileDescriptorTable>& descriptor_table()
      const {
    return descriptor_table_;
  }
  const std::shared_ptr<fsio::FileSystem>& file_system() const { return file_system_; }
  std::uint64_t max_journaling_size() const { return max_journaling_size_; }
  std::uint64_t max_write_buffer_size() const { return max_write_buffer_size_; }
  std::uint64_t flush_workers() const { return flush_workers_; }
  std::uint64_t compaction_workers() const { return compaction_workers_; }
  std::optional<std::uint16_t> fsync_ms() const { return fsync_ms_; }
  bool clean_path_on_drop() const { return clean_path_on_drop_; }
  bool manual_journal_persist() const { return manual_journal_persist_; }
  std::chrono::milliseconds first_retry_pause() const { return first_retry_pause_; }
  std::chrono::milliseconds longest_retry_pause() const { return longest_retry_pause_; }
  std::chrono::milliseconds failure_limit() const { return failure_limit_; }

  // min(max(P - 1, 1), 4) for P processors, 3 when P is unknown.
  static std::uint64_t default_worker_count();

 private:
  std::filesystem::path path_;
  std::shared_ptr<sedgeline::block_cache::BlockCache> block_cache_;
  std::shared_ptr<brindle::blob_cache::BlobCache> blob_cache_;
  std::shared_ptr<sedgeline::descriptor_table::FileDescriptorTable> descriptor_table_;
  std::shared_ptr<fsio::FileSystem> file_system_ = fsio::os();
  std::uint64_t max_journaling_size_ = 512ull * 1024 * 1024;
  std::uint64_t max_write_buffer_size_ = 64ull * 1024 * 1024;
  std::uint64_t flush_workers_;
  std::uint64_t compaction_workers_;
  std::optional<std::uint16_t> fsync_ms_;
  bool clean_path_on_drop_ = false;
  bool manual_journal_persist_ = false;
  std::chrono::milliseconds first_retry_pause_{1000};
  std::chrono::milliseconds longest_retry_pause_{16000};
  std::chrono::milliseconds failure_limit_{120000};
};

}  // namespace tundle::config
