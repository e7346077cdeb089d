// The partition "config" record: whatever reads encodes back to a record that reads the same, and
// checked. Each input is read as it is and with its checksum made to match, so that mutations
// reach the fields of current records instead of stopping at the checksum.
#include <xxhash.h>

#include <string>

#include "tundle/partition/options.h"

namespace {

std::string with_valid_checksum(std::string bytes) {
  using tundle::partition::options::CHECKED_VERSION;
  if (bytes.size() < 12 || bytes[3] != static_cast<char>(CHECKED_VERSION)) return bytes;
  std::uint64_t sum = XXH3_64bits(bytes.data(), bytes.size() - 8);
  for (std::size_t i = bytes.size(); i-- > bytes.size() - 8; sum >>= 8) {
    bytes[i] = static_cast<char>(sum & 0xff);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tundle::partition::options::decode_record;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const std::string& bytes : {input, with_valid_checksum(input)}) {
    auto stored = decode_record(bytes);
    if (!stored) continue;
    auto back = decode_record(sedgeline::coding::encode_into_vec(stored->options));
    if (!back || !back->checked || !(back->options == stored->options)) __builtin_trap();
  }
  return 0;
}
