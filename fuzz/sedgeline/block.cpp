/*
 * Feeds the input to the data and index block decoders, once as it came and once with its header
 * checksum made to match, and reads accepted data blocks by several routes: from the back, by key
 * lookup, and from both ends. Results are dropped, so a finding here is a crash, a hang or a
 * sanitizer report.
 */
#include "sedgeline/segment/block.h"

#include "fuzz_util.h"
#include "sedgeline/segment/value_block_consumer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sedgeline::segment;
  using value_block_consumer::ValueBlockConsumer;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string& bytes : {std::string(input), with_valid_checksum(input)}) {
    if (auto b = block::parse_data_block(bytes)) {
      auto consumer = ValueBlockConsumer::with_bounds(*b, "b", "y");
      while (consumer.next_back()) {
      }
    }
    (void)block::parse_index_block(bytes);
    sedgeline::coding::ByteReader r(bytes);
    if (auto header = block::Header::decode_from(r)) {
      if (auto stored = r.slice(header->data_length)) {
        (void)block::find_in_data_block(*header, *stored, "m", 5);
        // Opened without its table, searched, then decoded whole.
        if (auto opened = block::open_data_block(*header, *stored)) {
          if (auto cursor = block::ForwardCursor::over(**opened)) (void)cursor->find("m", 5);
          if (auto tabled = (*opened)->decode_table()) (void)(*tabled)->lower_bound("m", 5);
        }
        // Entry by entry from the front, turning round halfway; a damaged entry ends the walk.
        if (auto cursor = block::ForwardCursor::open(*header, *stored)) {
          if (auto c = ValueBlockConsumer::forwards(std::move(*cursor), "b", "y")) {
            // At most eight items come from the front, then the back drains the rest: ten within
            // the bounds split eight and two. A break leaves only this loop, so next_back also
            // runs after next has reached the end or failed.
            for (int i = 0; i < 8; ++i) {
              auto item = c->next();
              if (!item || !*item) break;
            }
            for (;;) {
              auto item = c->next_back();
              if (!item || !*item) break;
            }
          }
        }
      }
    }
  }
  return 0;
}
