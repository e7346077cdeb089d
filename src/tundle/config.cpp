/*
 * Fills in the settings a keyspace opens with: the constructor fixes the path and defaults, and
 * the size-based setters build a fresh cache or table and pass it to the header's pointer setters,
 * replacing the previous one.
 */
#include "tundle/config.h"

#include <algorithm>
#include <thread>

#include "tundle/fatal.h"

namespace tundle::config {

Config::Config(const std::filesystem::path& path)
    : block_cache_(sedgeline::block_cache::BlockCache::with_capacity_bytes(16 * 1024 * 1024)),
      blob_cache_(brindle::blob_cache::BlobCache::with_capacity_bytes(16 * 1024 * 1024)),
      descriptor_table_(sedgeline::descriptor_table::FileDescriptorTable::create(900, 4)),
      flush_workers_(default_worker_count()),
      compaction_workers_(default_worker_count()) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) fatal("should be absolute path");
  // Purely textual: "/data/x/../db" becomes "/data/db" without following symbolic links, and the
  // folder need not exist yet.
  path_ = absolute.lexically_normal();
  // A trailing separator leaves an empty filename, so "/data/db/" is cut to "/data/db"; the root
  // is kept.
  if (!path_.has_filename() && path_.has_parent_path() && path_ != path_.root_path()) {
    path_ = path_.parent_path();
  }
}

Config& Config::block_cache_bytes(std::uint64_t bytes) {
  return block_cache(sedgeline::block_cache::BlockCache::with_capacity_bytes(bytes));
}

Config& Config::blob_cache_bytes(std::uint64_t bytes) {
  return blob_cache(brindle::blob_cache::BlobCache::with_capacity_bytes(bytes));
}

Config& Config::max_open_files(std::size_t files, std::size_t handles_per_file) {
  return descriptor_table(
      sedgeline::descriptor_table::FileDescriptorTable::create(files, handles_per_file));
}

Config& Config::file_system(std::shared_ptr<fsio::FileSystem> files) {
  if (files == nullptr) fatal("a keyspace needs a file system");
  file_system_ = std::move(files);
  return *this;
}

std::uint64_t Config::default_worker_count() {
  unsigned p = std::thread::hardware_concurrency();
  // Must come before p - 1, which would wrap around for an unsigned zero and yield 4.
  if (p == 0) return 3;
  // One processor gives 0, raised to 1; eight give 7, capped at 4.
  return std::min<std::uint64_t>(std::max<std::uint64_t>(p - 1, 1), 4);
}

}  // namespace tundle::config
