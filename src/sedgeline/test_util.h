#pragma once

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sedgeline/segment/writer.h"
#include "sedgeline/tree/tree.h"

// Helpers shared by the tests of this library.
namespace sedgeline::testing {

inline std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sedgeline-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline InternalValue value(std::string_view key, std::string_view v, SeqNo seqno) {
  return InternalValue::from_components(key, v, seqno, ValueType::Value);
}

inline brindle::Slice s(std::string_view bytes) { return brindle::Slice::from(bytes); }

// Writes sorted entries into segment `id` of `folder` and opens it.
inline segment::Segment write_segment(
    const std::filesystem::path& folder, std::uint64_t id, const std::vector<InternalValue>& items,
    std::uint64_t tree_id, const std::shared_ptr<block_cache::BlockCache>& cache,
    const std::shared_ptr<descriptor_table::FileDescriptorTable>& table,
    std::uint32_t block_size = 4096, CompressionType compression = CompressionType::None,
    segment::writer::BloomConstructionPolicy bloom =
        segment::writer::BloomConstructionPolicy::fp(0.0001f)) {
  auto w = segment::writer::Writer::create({folder, id, block_size, block_size});
  if (!w) throw std::runtime_error(w.error().to_string());
  w->use_compression(compression);
  w->use_bloom_policy(bloom);
  for (const auto& v : items) {
    if (auto r = w->write(v); !r) throw std::runtime_error(r.error().to_string());
  }
  auto trailer = std::move(*w).finish();
  if (!trailer || !*trailer) throw std::runtime_error("segment not written");
  auto seg =
      segment::writer::open_written(folder / std::to_string(id), **trailer, tree_id, cache, table);
  if (!seg) throw std::runtime_error(seg.error().to_string());
  return *seg;
}

}  // namespace sedgeline::testing
