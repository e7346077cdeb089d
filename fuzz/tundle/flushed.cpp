// The "flushed" marker: a marker that decodes as checked encodes back to the same bytes.
#include "tundle/partition/flushed.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tundle::partition;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto marker = flushed::decode(input);
  if (!marker) return 0;
  if (marker->checked && flushed::encode(marker->seqno) != input) __builtin_trap();
  if (!marker->checked && input.size() != flushed::UNCHECKED_SIZE) __builtin_trap();
  return 0;
}
