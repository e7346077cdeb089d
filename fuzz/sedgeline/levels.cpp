/*
 * Hands the raw input to the level manifest decoder and drops the result.
 */
#include "sedgeline/level_manifest/level_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)sedgeline::level_manifest::decode_levels(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
