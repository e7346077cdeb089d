#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sedgeline/segment/block.h"

namespace sedgeline::segment::block_index::writer {

// Builds the index blocks in memory while data blocks are written, then appends them and the
// top-level index to the file.
class Writer {
 public:
  explicit Writer(std::uint32_t index_block_size);

  void use_compression(CompressionType c) { compression_ = c; }
  // Registers a data block just written at `offset` whose last key is `end_key`.
  void register_block(block_handle::KeyedBlockHandle handle);
  struct Finished {
    std::string bytes;  // the index blocks, then the top-level index
    std::uint64_t tli_ptr = 0;
  };
  // The bytes to write at `index_start`, the position after the last data block.
  Finished finish(std::uint64_t index_start);
  std::uint32_t block_count() const { return block_count_; }

 private:
  void write_block();

  std::string buffer_;
  std::vector<block_handle::KeyedBlockHandle> block_handles_;
  std::vector<block_handle::KeyedBlockHandle> tli_pointers_;
  std::uint64_t position_ = 0;
  std::uint64_t previous_block_start_ = 0;
  std::uint32_t block_count_ = 0;
  std::uint32_t index_block_size_;
  std::uint32_t buffer_size_ = 0;
  CompressionType compression_ = CompressionType::None;
};

}  // namespace sedgeline::segment::block_index::writer
