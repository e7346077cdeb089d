/*
 * Decodes segment metadata from the input and encodes again whatever was accepted, without
 * comparing the bytes.
 */
#include "sedgeline/segment/meta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sedgeline::coding::ByteReader r(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto m = sedgeline::segment::meta::Metadata::decode_from(r)) {
    (void)sedgeline::coding::encode_into_vec(*m);
  }
  return 0;
}
