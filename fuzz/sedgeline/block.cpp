#include "sedgeline/segment/block.h"

#include "fuzz_util.h"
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
    sedgeline::coding::ByteReader r(bytes);
    if (auto header = block::Header::decode_from(r)) {
      if (auto stored = r.slice(header->data_length)) {
        (void)block::find_in_data_block(*header, *stored, "m", 5);
      }
    }
  }
  return 0;
}
