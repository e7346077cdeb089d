// A whole value log folder from the fuzzer, opened as the blob tree opens it, then read through
// handles. The input is a run of chunks: a selector byte, a big-endian u16 length and that many
// bytes. Selector (mod 16): 0 the marker ".vlog"; 1 "vlog_manifest"; 2 to 9 segment files 0 to
// 7; 10 to 13 folders 8 to 11 in "segments"; 14 handles to read (pairs of big-endian u64
// segment id and offset); 15 a choice: with its first byte odd, values are LZ4-compressed.
#include "brindle/brindle.h"
#include "brindle/coding.h"
#include "fsio/memory_file_system.h"
#include "sedgeline/blob_tree/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto shared = std::make_shared<fsio::MemoryFileSystem>();
  fsio::MemoryFileSystem& files = *shared;
  namespace fs = std::filesystem;
  const fs::path folder = "/blobs";
  const fs::path segments = folder / "segments";
  files.clear();
  files.folders = {folder, segments};

  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string handles;
  bool lz4 = false;
  while (input.size() >= 3) {
    const std::uint8_t selector = static_cast<std::uint8_t>(input[0]) % 16;
    const std::size_t len =
        std::min<std::size_t>(brindle::coding::get_be(input.substr(1), 2), input.size() - 3);
    std::string bytes(input.substr(3, len));
    input.remove_prefix(3 + len);
    if (selector == 0) files.add_file(folder / ".vlog", bytes);
    if (selector == 1) files.add_file(folder / "vlog_manifest", bytes);
    if (selector >= 2 && selector <= 9) {
      files.add_file(segments / std::to_string(selector - 2), bytes);
    }
    if (selector >= 10 && selector <= 13)
      files.folders.insert(segments / std::to_string(selector - 2));
    if (selector == 14) handles += bytes;
    if (selector == 15) lz4 = !bytes.empty() && (bytes[0] & 1);
  }

  brindle::brindle::Config config;
  config.file_system = shared;
  config.blob_cache = brindle::blob_cache::BlobCache::with_capacity_bytes(1 << 16);
  if (lz4) {
    config.compression = std::make_shared<sedgeline::blob_tree::compression::MyCompressor>(
        sedgeline::CompressionType::Lz4);
  }
  auto log = brindle::brindle::ValueLog::open(folder, config);
  if (!log) return 0;
  for (std::uint64_t id : log->manifest().list_segment_ids()) {
    (void)log->get_with_prefetch({id, 0});
  }
  for (std::size_t i = 0; i + 16 <= handles.size() && i < 16 * 64; i += 16) {
    std::string_view h = std::string_view(handles).substr(i);
    (void)log->get_with_prefetch(
        {brindle::coding::get_be(h, 8), brindle::coding::get_be(h.substr(8), 8)}, 1 << 20);
  }
  return 0;
}
