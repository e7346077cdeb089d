#pragma once

#include "brindle/compression.h"
#include "sedgeline/segment/compression.h"

namespace sedgeline::blob_tree::compression {

// The value log's compressor: None stores values as they are; Lz4 stores the LZ4 block of the
// value preceded by its length (u32, little-endian).
class MyCompressor final : public brindle::compression::Compressor {
 public:
  explicit MyCompressor(CompressionType type) : type_(type) {}

  brindle::Result<std::optional<std::string>> compress(std::string_view value) const override;
  brindle::Result<brindle::Slice> decompress(brindle::Slice stored,
                                             std::uint64_t max_size) const override;
  CompressionType type() const { return type_; }

 private:
  CompressionType type_;
};

}  // namespace sedgeline::blob_tree::compression
