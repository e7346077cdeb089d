// A whole segment file from the fuzzer: its trailer, and everything the trailer points to,
// opened and read as the tree would.
#include <cstring>

#include "sedgeline/segment/range.h"

namespace {

using namespace sedgeline;

class MemoryFile : public file::ReadFile {
 public:
  explicit MemoryFile(std::string_view bytes) : bytes_(bytes) {}
  file::IoResult<std::size_t> read_at(std::uint64_t offset, char* buf, std::size_t n) override {
    if (offset >= bytes_.size()) return 0;
    std::size_t got = std::min<std::size_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, got);
    return got;
  }
  file::IoResult<std::uint64_t> size() override { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

class MemoryFileSystem : public file::FileSystem {
 public:
  std::string_view bytes;
  file::IoResult<std::unique_ptr<file::ReadFile>> open_read(const std::filesystem::path&) override {
    return std::make_unique<MemoryFile>(bytes);
  }
  file::IoResult<std::unique_ptr<file::WriteFile>> create(const std::filesystem::path& p,
                                                          bool) override {
    return fail(p);
  }
  file::IoResult<void> rename(const std::filesystem::path& p,
                              const std::filesystem::path&) override {
    return fail(p);
  }
  file::IoResult<void> remove(const std::filesystem::path& p) override { return fail(p); }
  file::IoResult<bool> exists(const std::filesystem::path&) override { return true; }
  file::IoResult<void> create_dir_all(const std::filesystem::path& p) override { return fail(p); }
  file::IoResult<void> sync_dir(const std::filesystem::path& p) override { return fail(p); }
  file::IoResult<std::vector<file::DirEntry>> list_dir(const std::filesystem::path& p) override {
    return fail(p);
  }
  file::IoResult<void> remove_dir_all(const std::filesystem::path& p) override { return fail(p); }

 private:
  static std::unexpected<IoError> fail(const std::filesystem::path& p) {
    return std::unexpected(IoError::from_errno(EROFS, p.string()));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFileSystem files;
  static file::ScopedFileSystem scope(files);
  files.bytes = std::string_view(reinterpret_cast<const char*>(data), size);

  auto cache = block_cache::BlockCache::with_capacity_bytes(0);
  auto table = descriptor_table::FileDescriptorTable::create(4, 1);
  auto seg = segment::Segment::recover("segment", 1, cache, table);
  if (!seg) return 0;
  table->insert("segment", {1, seg->id()});
  for (const char* key : {"a", "m", "zz"}) {
    (void)seg->get_with_hash(key, ~0ull, bloom::BloomFilter::get_hash(key));
  }
  using SBound = Bound<brindle::Slice>;
  auto range = seg->range(SBound::unbounded(), SBound::unbounded());
  for (int i = 0; i < 10000; ++i) {
    auto item = (i & 1) ? range.next() : range.next_back();
    if (!item || !*item) break;
  }
  auto bounded = seg->range(SBound::included(brindle::Slice::from("b")),
                            SBound::excluded(brindle::Slice::from("y")));
  for (int i = 0; i < 10000; ++i) {
    auto item = bounded.next();
    if (!item || !*item) break;
  }
  return 0;
}
