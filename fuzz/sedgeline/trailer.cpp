// A whole segment file from the fuzzer: its trailer, and everything the trailer points to,
// opened and read as the tree would; once as it is, once with its checksums made to match.
#include "fsio/memory_file_system.h"
#include "fuzz_util.h"
#include "sedgeline/segment/range.h"

using namespace sedgeline;

namespace {

void open_and_read(std::string file) {
  static const auto files = std::make_shared<fsio::MemoryFileSystem>();
  files->add_file("segment", std::move(file));

  auto cache = block_cache::BlockCache::with_capacity_bytes(0);
  auto table = descriptor_table::FileDescriptorTable::create(4, 1);
  auto seg = segment::Segment::recover(files, "segment", 1, cache, table);
  if (!seg) return;
  table->insert("segment", {1, seg->id()}, files);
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string repaired = with_valid_checksums(input);
  if (repaired != input) open_and_read(std::move(repaired));
  open_and_read(std::string(input));
  return 0;
}
