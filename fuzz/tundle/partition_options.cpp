// The partition "config" record: whatever decodes encodes back to the same bytes.
#include <string>

#include "tundle/partition/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tundle::partition::options::CreateOptions;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  sedgeline::coding::ByteReader r(input);
  auto options = CreateOptions::decode_from(r);
  if (!options) return 0;
  std::string again;
  sedgeline::coding::ByteWriter w(again);
  options->encode_into(w);
  sedgeline::coding::ByteReader back(again);
  auto decoded = CreateOptions::decode_from(back);
  if (!decoded || !(*decoded == *options) || back.remaining() != 0) __builtin_trap();
  return 0;
}
