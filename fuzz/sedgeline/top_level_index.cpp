/*
 * Decodes a top-level index from the input, as it came and with its checksum made to match, then
 * looks up keys in it. EndKeySearch is probed with keys taken from the index itself, and a wrong
 * position aborts.
 */
#include <algorithm>
#include <cstdlib>

#include "fuzz_util.h"
#include "sedgeline/segment/block_index/two_level_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sedgeline::segment::block_index;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string& bytes : {std::string(input), with_valid_checksum(input)}) {
    if (auto tli = top_level::from_bytes(bytes)) {
      (void)get_last_block_containing_key(*tli, "m");
      (void)get_last_block_containing_key(*tli, "");
      // The packed search must agree with a plain one over any sorted run, and stay in bounds
      // over an unsorted one.
      EndKeySearch search(*tli);
      bool sorted = std::ranges::is_sorted(
          *tli, {}, [](const KeyedBlockHandle& h) { return h.end_key.view(); });
      for (const KeyedBlockHandle& h : *tli) {
        std::string_view v = h.end_key.view();
        // Besides the end key itself, the key without its first byte is tried, "bc" for "abc",
        // which need not be in the index. The min keeps substr from throwing on an empty key.
        for (std::string_view key : {v, v.substr(std::min<std::size_t>(1, v.size()))}) {
          std::size_t got = search.partition_below(*tli, key);
          auto plain = std::ranges::partition_point(
              *tli, [&](const KeyedBlockHandle& e) { return e.end_key.view() < key; });
          if (got > tli->size() || (sorted && got != std::size_t(plain - tli->begin()))) abort();
        }
      }
    }
  }
  return 0;
}
