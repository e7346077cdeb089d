#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "brindle/blob_cache.h"
#include "fsio/file_system.h"
#include "fsio/leftovers.h"
#include "sedgeline/block_cache.h"
#include "sedgeline/descriptor_table.h"
#include "sedgeline/error.h"

namespace sedgeline::tree {
class Tree;
}
namespace sedgeline::blob_tree {
class BlobTree;
}

namespace sedgeline::config {

enum class TreeType : std::uint8_t { Standard = 0, Blob = 1 };

// Settings of one tree. Setters stop the process on a value outside their allowed range.
class Config {
 public:
  // The defaults, in ".lsm.data" made absolute.
  Config();
  // The defaults in `folder` made absolute (lexically, against the current directory).
  static Config create(const std::filesystem::path& folder);

  Config& bloom_bits_per_key(std::int8_t bits);
  Config& level_count(std::uint8_t n);
  Config& data_block_size(std::uint32_t bytes);
  Config& index_block_size(std::uint32_t bytes);
  Config& block_cache(std::shared_ptr<block_cache::BlockCache> cache);
  Config& descriptor_table(std::shared_ptr<descriptor_table::FileDescriptorTable> table);
  Config& blob_cache(std::shared_ptr<brindle::blob_cache::BlobCache> cache);
  // Where the tree and its value log reach their files; the operating system's by default.
  Config& file_system(std::shared_ptr<fsio::FileSystem> files);
  Config& compression(CompressionType c) {
    compression_ = c;
    return *this;
  }
  Config& blob_compression(CompressionType c) {
    blob_compression_ = c;
    return *this;
  }
  Config& blob_file_target_size(std::uint64_t bytes) {
    blob_file_target_size_ = bytes;
    return *this;
  }
  Config& blob_file_separation_threshold(std::uint32_t bytes) {
    blob_file_separation_threshold_ = bytes;
    return *this;
  }
  Config& tree_type(TreeType t) {
    tree_type_ = t;
    return *this;
  }

  const std::filesystem::path& path() const { return path_; }
  std::int8_t bloom_bits_per_key() const { return bloom_bits_per_key_; }
  std::uint8_t level_count() const { return level_count_; }
  std::uint32_t data_block_size() const { return data_block_size_; }
  std::uint32_t index_block_size() const { return index_block_size_; }
  const std::shared_ptr<block_cache::BlockCache>& block_cache() const { return block_cache_; }
  const std::shared_ptr<descriptor_table::FileDescriptorTable>& descriptor_table() const {
    return descriptor_table_;
  }
  const std::shared_ptr<brindle::blob_cache::BlobCache>& blob_cache() const { return blob_cache_; }
  const std::shared_ptr<fsio::FileSystem>& file_system() const { return file_system_; }
  CompressionType compression() const { return compression_; }
  CompressionType blob_compression() const { return blob_compression_; }
  std::uint64_t blob_file_target_size() const { return blob_file_target_size_; }
  std::uint32_t blob_file_separation_threshold() const { return blob_file_separation_threshold_; }
  TreeType tree_type() const { return tree_type_; }

  // Opens the tree in the folder, creating it when the folder holds no "manifest".
  Result<tree::Tree> open() const;
  // Opens the folder as a blob tree: an index tree recorded as such and its value log in
  // "blobs", each created when missing.
  Result<blob_tree::BlobTree> open_as_blob_tree() const;
  // The same two, leaving what no list names in `leftovers` (see Tree::open).
  Result<tree::Tree> open(fsio::Leftovers& leftovers) const;
  Result<blob_tree::BlobTree> open_as_blob_tree(fsio::Leftovers& leftovers) const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<block_cache::BlockCache> block_cache_;
  std::shared_ptr<descriptor_table::FileDescriptorTable> descriptor_table_;
  std::shared_ptr<brindle::blob_cache::BlobCache> blob_cache_;
  std::shared_ptr<fsio::FileSystem> file_system_ = fsio::os();
  std::uint64_t blob_file_target_size_ = 64ull * 1024 * 1024;
  std::uint32_t data_block_size_ = 4096;
  std::uint32_t index_block_size_ = 4096;
  std::uint32_t blob_file_separation_threshold_ = 4096;
  TreeType tree_type_ = TreeType::Standard;
  CompressionType compression_ = CompressionType::None;
  CompressionType blob_compression_ = CompressionType::None;
  std::uint8_t level_count_ = 7;
  std::int8_t bloom_bits_per_key_ = 10;
};

}  // namespace sedgeline::config
