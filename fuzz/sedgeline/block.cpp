#include "fuzz_util.h"
#include "sedgeline/segment/block.h"
#include "sedgeline/segment/value_block_consumer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sedgeline::segment;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string& bytes : {std::string(input), with_valid_checksum(input)}) {
    if (auto b = block::parse_data_block(bytes)) {
      auto consumer = value_block_consumer::ValueBlockConsumer::with_bounds(*b, "b", "y");
      while (consumer.next_back()) {
      }
    }
    (void)block::parse_index_block(bytes);
  }
  return 0;
}
