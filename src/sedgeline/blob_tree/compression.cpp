/*
 * Lets the value log compress and decompress blobs with the configured method, turning LZ4
 * failures into the value log's own error kinds.
 */
#include "sedgeline/blob_tree/compression.h"

#include "sedgeline/lz4.h"

namespace sedgeline::blob_tree::compression {

using Kind = brindle::error::Error::Kind;

brindle::Result<std::optional<std::string>> MyCompressor::compress(std::string_view value) const {
  // Nullopt reports that there is no compressed form, which is different from a failure.
  if (type_ == CompressionType::None) return std::nullopt;
  auto stored = lz4::compress_prefixed(value);
  if (!stored) return std::unexpected(brindle::error::Error::of_kind(Kind::Compress, "Lz4"));
  return std::move(*stored);
}

brindle::Result<brindle::Slice> MyCompressor::decompress(brindle::Slice stored,
                                                         std::uint64_t max_size) const {
  // Without compression the stored bytes are the value and `max_size` is not looked at; it only
  // limits LZ4 output.
  if (type_ == CompressionType::None) return stored;
  auto value = lz4::decompress_prefixed(stored, max_size);
  if (!value) return std::unexpected(brindle::error::Error::of_kind(Kind::Decompress, "Lz4"));
  return std::move(*value);
}

}  // namespace sedgeline::blob_tree::compression
