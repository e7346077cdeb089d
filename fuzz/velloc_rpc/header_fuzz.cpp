// Frame headers as every transport receives them: whatever decodes must encode back to the same
// bytes, leave the rest untouched, and compare equal to itself folded to any narrower width.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "velloc_rpc/header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloc_rpc::header;
  std::span<const std::uint8_t> in(data, size);
  auto parsed = VarHeader::take_from_slice(in);
  if (!parsed) return 0;
  const auto& [h, rest] = *parsed;
  const std::size_t len = h.encoded_len();
  if (len < MIN_HEADER_LEN || len > MAX_HEADER_LEN || len + rest.size() != size) std::abort();
  if (rest.data() != data + len) std::abort();
  auto bytes = h.write_to_vec();
  if (bytes.size() != len || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  for (VarKeyKind w : {VarKeyKind::Key1, VarKeyKind::Key2, VarKeyKind::Key4}) {
    VarHeader folded{h.key.shrunk_to(w), h.seq_no};
    if (!(folded == h) || !(h == folded)) std::abort();
  }
  (void)debug_string(h);
  return 0;
}
