/*
 * Packs data block handles into index blocks in memory, noting for each block its last key and its
 * start relative to the index. Registering a handle may close a block; finishing closes the rest,
 * shifts those starts to file positions and encodes them as the top-level index. Finishing gives
 * the buffer away, so it comes once, last.
 */
#include "sedgeline/segment/block_index/writer.h"

#include "sedgeline/fatal.h"

namespace sedgeline::segment::block_index::writer {

Writer::Writer(std::uint32_t index_block_size) : index_block_size_(index_block_size) {
  buffer_.reserve(65535);
}

void Writer::register_block(block_handle::KeyedBlockHandle handle) {
  // An estimate, not the encoded size: a 10-byte key counts 34.
  buffer_size_ += static_cast<std::uint32_t>(handle.end_key.size() + 24);
  block_handles_.push_back(std::move(handle));
  if (buffer_size_ >= index_block_size_) write_block();
}

void Writer::write_block() {
  if (block_handles_.empty()) fatal("Chunk should not be empty");
  auto [header, payload] = block::to_bytes_compressed<block_handle::KeyedBlockHandle>(
      block_handles_, previous_block_start_, compression_);
  coding::ByteWriter w(buffer_);
  header.encode_into(w);
  w.bytes(payload);
  tli_pointers_.push_back({position_, block_handles_.back().end_key});
  // Set before position_ moves on, so the next block links back to this one's start.
  previous_block_start_ = position_;
  position_ += header.data_length + block::HEADER_SIZE;
  ++block_count_;
  block_handles_.clear();
  buffer_size_ = 0;
}

Writer::Finished Writer::finish(std::uint64_t index_start) {
  if (buffer_size_ != 0) write_block();
  for (auto& h : tli_pointers_) h.offset += index_start;
  auto [header, payload] =
      block::to_bytes_compressed<block_handle::KeyedBlockHandle>(tli_pointers_, 0, compression_);
  Finished out{std::move(buffer_), index_start + position_};
  coding::ByteWriter w(out.bytes);
  header.encode_into(w);
  w.bytes(payload);
  return out;
}

}  // namespace sedgeline::segment::block_index::writer
