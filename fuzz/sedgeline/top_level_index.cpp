#include "fuzz_util.h"
#include "sedgeline/segment/block_index/two_level_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sedgeline::segment::block_index;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string& bytes : {std::string(input), with_valid_checksum(input)}) {
    if (auto tli = top_level::from_bytes(bytes)) {
      (void)get_last_block_containing_key(*tli, "m");
      (void)get_last_block_containing_key(*tli, "");
    }
  }
  return 0;
}
