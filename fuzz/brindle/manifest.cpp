// The small records of the value log from the fuzzer: "vlog_manifest", a segment's metadata
// record and its trailer.
#include "brindle/manifest.h"

#include "brindle/segment/trailer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)brindle::manifest::decode_ids(bytes);
  (void)brindle::segment::meta::Metadata::decode_from(bytes);
  if (size >= brindle::segment::trailer::TRAILER_SIZE) {
    (void)brindle::segment::trailer::SegmentFileTrailer::decode_from(
        bytes.substr(0, brindle::segment::trailer::TRAILER_SIZE));
  }
  return 0;
}
