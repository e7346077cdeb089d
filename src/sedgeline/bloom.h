#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sedgeline/coding.h"

namespace sedgeline::bloom {

// Two halves of the key's XXH3-128: (upper, lower).
using BloomHash = std::pair<std::uint64_t, std::uint64_t>;

// Probes per key for `bits` bits per key: the integer part of bits × ln 2, at least 1.
constexpr std::uint64_t probes_for(float bits) {
  const auto k = static_cast<std::uint64_t>(bits * 0.6931472f);
  return k == 0 ? 1 : k;
}

// The most probes a filter built here can have: sizing by bits per key at the largest count a
// byte holds. Sizing by rate stays far below it (at most 32 bits per key, 22 probes), so every
// filter the writer produces decodes, whatever bits per key the tree is given.
inline constexpr std::uint64_t MAX_PROBES = probes_for(255);

// Bit array probed by enhanced double hashing; bit i is in byte i / 8 under 0x80 >> (i % 8).
class BloomFilter {
 public:
  static BloomHash get_hash(std::string_view key);
  static BloomFilter with_fp_rate(std::size_t n, float fp);
  static BloomFilter with_bpk(std::size_t n, std::uint8_t bpk);

  void set_with_hash(BloomHash hash);
  bool contains_hash(BloomHash hash) const;

  std::uint64_t bit_count() const { return m_; }
  std::uint64_t probe_count() const { return k_; }
  std::string_view bytes() const { return bits_; }

  void encode_into(coding::ByteWriter& w) const;
  // Refuses a damaged filter: bad magic or type bytes, m = 0 or not a multiple of 8, k = 0 or
  // above MAX_PROBES, or a bit array longer than the bytes available.
  static coding::DecodeResult<BloomFilter> decode_from(coding::ByteReader& r);

 private:
  BloomFilter(std::uint64_t m, std::uint64_t k) : bits_(m / 8, '\0'), m_(m), k_(k) {}

  std::string bits_;
  std::uint64_t m_;
  std::uint64_t k_;
};

}  // namespace sedgeline::bloom
