#include "sedgeline/lz4.h"

#include <lz4.h>

namespace sedgeline::lz4 {

namespace {
// LZ4 cannot expand data by more than this factor, so a size prefix beyond it is damage.
constexpr std::uint64_t LZ4_MAX_RATIO = 255;
}  // namespace

std::optional<std::string> compress_prefixed(std::string_view input) {
  if (input.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return std::nullopt;
  auto src_len = static_cast<int>(input.size());
  std::string stored(4 + static_cast<std::size_t>(LZ4_compressBound(src_len)), '\0');
  auto len = static_cast<std::uint32_t>(input.size());
  for (int i = 0; i < 4; ++i)
    stored[static_cast<std::size_t>(i)] = static_cast<char>(len >> (8 * i));
  int n = LZ4_compress_default(input.data(), stored.data() + 4, src_len,
                               static_cast<int>(stored.size() - 4));
  if (n <= 0) return std::nullopt;
  stored.resize(4 + static_cast<std::size_t>(n));
  return stored;
}

std::optional<brindle::Slice> decompress_prefixed(std::string_view stored, std::uint64_t max_size) {
  if (stored.size() < 4) return std::nullopt;
  std::uint32_t len = 0;
  for (int i = 3; i >= 0; --i)
    len = (len << 8) | static_cast<std::uint8_t>(stored[static_cast<std::size_t>(i)]);
  std::uint64_t compressed = stored.size() - 4;
  if (len > max_size || len > compressed * LZ4_MAX_RATIO + 16 ||
      len > static_cast<std::uint32_t>(LZ4_MAX_INPUT_SIZE) ||
      compressed > static_cast<std::uint64_t>(LZ4_MAX_INPUT_SIZE)) {
    return std::nullopt;
  }
  brindle::Slice out = brindle::Slice::for_overwrite(len);
  int n = LZ4_decompress_safe(stored.data() + 4, out.mutable_data(), static_cast<int>(compressed),
                              static_cast<int>(len));
  if (n < 0 || static_cast<std::uint32_t>(n) != len) return std::nullopt;
  return out;
}

}  // namespace sedgeline::lz4
