// A value log segment file from the fuzzer: its blob records walked from the start as reads
// would take them, bounded by the data region its trailer gives (or by the whole file).
// The first byte chooses: bit 0, make the checksums match; bit 1, decompress with LZ4.
#include "brindle/segment/segment.h"
#include "fsio/memory_file_system.h"
#include "fuzz_util.h"
#include "sedgeline/blob_tree/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fsio::MemoryFileSystem files;
  static const sedgeline::blob_tree::compression::MyCompressor lz4(sedgeline::CompressionType::Lz4);
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (flags & 1) fix_checksums(bytes);
  files.add_file("segment", bytes);

  std::uint64_t data_end = bytes.size();
  if (auto seg = brindle::segment::Segment::recover(files, 0, "segment"))
    data_end = seg->metadata_offset;
  auto file = files.open_read("segment");
  std::uint64_t offset = 0;
  for (int i = 0; i < 10000; ++i) {
    auto blob = brindle::segment::reader::read_blob(**file, offset, data_end,
                                                    (flags & 2) ? &lz4 : nullptr, 1 << 20);
    if (!blob || !*blob) break;
    offset = (*blob)->end;
  }
  return 0;
}
