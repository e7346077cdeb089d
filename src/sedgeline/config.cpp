/*
 * Gathers the settings of one tree and passes them whole to the tree or blob tree being opened.
 * Setters return the same object so that calls chain, and those that check a value do so before
 * storing it. The open calls are const, so one Config can serve several opens, each handed the
 * same cache and descriptor table pointers.
 */
#include "sedgeline/config.h"

#include "sedgeline/blob_tree/blob_tree.h"
#include "sedgeline/fatal.h"
#include "sedgeline/tree/tree.h"

namespace sedgeline::config {

namespace {
// The path is cleaned up as text only, so the folder need not exist and symbolic links are not
// followed: with /data as the current directory, "a/../b" becomes /data/b.
std::filesystem::path make_absolute(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) fatal("current directory cannot be read");
  return abs.lexically_normal();
}

// Both bounds are inclusive and no power of two is required, so 5000 passes.
void check_block_size(std::uint32_t bytes) {
  if (bytes < 1024) fatal("assertion failed: block_size >= 1_024");
  if (bytes > 512 * 1024) fatal("assertion failed: block_size <= 512 * 1_024");
}
}  // namespace

// With 128 handles at 2 per file, the default table has room for 64 open files.
Config::Config()
    : path_(make_absolute(".lsm.data")),
      block_cache_(block_cache::BlockCache::with_capacity_bytes(16 * 1024 * 1024)),
      descriptor_table_(descriptor_table::FileDescriptorTable::create(128, 2)),
      blob_cache_(brindle::blob_cache::BlobCache::with_capacity_bytes(16 * 1024 * 1024)) {}

Config Config::create(const std::filesystem::path& folder) {
  Config c;
  c.path_ = make_absolute(folder);
  return c;
}

Config& Config::bloom_bits_per_key(std::int8_t bits) {
  if (bits < -1) fatal("invalid bits_per_key value");
  bloom_bits_per_key_ = bits;
  return *this;
}

Config& Config::level_count(std::uint8_t n) {
  if (n == 0) fatal("assertion failed: n > 0");
  level_count_ = n;
  return *this;
}

Config& Config::data_block_size(std::uint32_t bytes) {
  check_block_size(bytes);
  data_block_size_ = bytes;
  return *this;
}

Config& Config::index_block_size(std::uint32_t bytes) {
  check_block_size(bytes);
  index_block_size_ = bytes;
  return *this;
}

Config& Config::block_cache(std::shared_ptr<block_cache::BlockCache> cache) {
  block_cache_ = std::move(cache);
  return *this;
}

Config& Config::descriptor_table(std::shared_ptr<descriptor_table::FileDescriptorTable> table) {
  descriptor_table_ = std::move(table);
  return *this;
}

Config& Config::blob_cache(std::shared_ptr<brindle::blob_cache::BlobCache> cache) {
  blob_cache_ = std::move(cache);
  return *this;
}

Config& Config::file_system(std::shared_ptr<fsio::FileSystem> files) {
  if (files == nullptr) fatal("a tree needs a file system");
  file_system_ = std::move(files);
  return *this;
}

// Which kind of tree opens depends on the method called; tree_type_ is not consulted here.
Result<tree::Tree> Config::open() const { return tree::Tree::open(*this); }

Result<blob_tree::BlobTree> Config::open_as_blob_tree() const {
  return blob_tree::BlobTree::open(*this);
}

Result<tree::Tree> Config::open(fsio::Leftovers& leftovers) const {
  return tree::Tree::open(*this, leftovers);
}

Result<blob_tree::BlobTree> Config::open_as_blob_tree(fsio::Leftovers& leftovers) const {
  return blob_tree::BlobTree::open(*this, leftovers);
}

}  // namespace sedgeline::config
