/*
 * Decodes a bloom filter from the input and, if that succeeds, probes it with four keys, one
 * empty, dropping the answers.
 */
#include "sedgeline/bloom.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sedgeline::bloom::BloomFilter;
  sedgeline::coding::ByteReader r(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto f = BloomFilter::decode_from(r)) {
    for (const char* key : {"", "a", "key", "zzzz"}) (void)f->contains_hash(BloomFilter::get_hash(key));
  }
  return 0;
}
