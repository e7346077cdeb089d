/*
 * Sizes, fills, probes and serializes a Bloom filter. Adding a key and looking it up walk the same
 * probe sequence, so one clear bit proves a key absent, while all bits set means only that it may
 * be present.
 */
#include "sedgeline/bloom.h"

#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "sedgeline/fatal.h"

namespace sedgeline::bloom {

namespace {
constexpr float LN2_SQUARED_NEG = -0.480453f;
}  // namespace

BloomHash BloomFilter::get_hash(std::string_view key) {
  XXH128_hash_t h = XXH3_128bits(key.data(), key.size());
  return {h.high64, h.low64};
}

BloomFilter BloomFilter::with_fp_rate(std::size_t n, float fp) {
  if (n == 0) fatal("assertion failed: n > 0");
  fp = std::max(fp, 0.000001f);
  float v = (std::log(fp) * static_cast<float>(n)) / LN2_SQUARED_NEG;
  // Rounds up to whole bytes: 1000 keys at 0.0001 need about 19170 bits, which become 2397 bytes
  // or 19176 bits. The probes then follow from 19176 / 1000, cut to 19, which gives 13.
  v = std::ceil(v * 0.125f) * 8.0f;
  std::uint64_t m = 0;
  if (v >= 18446744073709551615.0f) {
    m = std::numeric_limits<std::uint64_t>::max();
  } else if (v > 0) {
    m = static_cast<std::uint64_t>(v);
  }
  return BloomFilter(m, probes_for(static_cast<float>(m / n)));
}

BloomFilter BloomFilter::with_bpk(std::size_t n, std::uint8_t bpk) {
  if (bpk == 0) fatal("assertion failed: bpk > 0");
  if (n == 0) fatal("assertion failed: n > 0");
  float bits = static_cast<float>(n * bpk);
  auto bytes = static_cast<std::uint64_t>(std::ceil(bits * 0.125f));
  return BloomFilter(bytes * 8, probes_for(static_cast<float>(bpk)));
}

// With h1 = 5, h2 = 3 and 104 bits the probes hit 5, 8, 11 and 15, as the step grows by j after
// each use. contains_hash must repeat these updates in this order, or added keys would be reported
// absent.
void BloomFilter::set_with_hash(BloomHash hash) {
  auto [h1, h2] = hash;
  for (std::uint64_t j = 0; j < k_; ++j) {
    std::uint64_t i = h1 % m_;
    bits_[i / 8] = static_cast<char>(static_cast<std::uint8_t>(bits_[i / 8]) | (0x80u >> (i % 8)));
    h1 += h2;
    h2 += j;
  }
}

bool BloomFilter::contains_hash(BloomHash hash) const {
  auto [h1, h2] = hash;
  for (std::uint64_t j = 0; j < k_; ++j) {
    std::uint64_t i = h1 % m_;
    if ((static_cast<std::uint8_t>(bits_[i / 8]) & (0x80u >> (i % 8))) == 0) return false;
    h1 += h2;
    h2 += j;
  }
  return true;
}

void BloomFilter::encode_into(coding::ByteWriter& w) const {
  w.magic();
  w.u8(0);
  w.u8(0);
  w.u64(m_);
  w.u64(k_);
  w.bytes(bits_);
}

coding::DecodeResult<BloomFilter> BloomFilter::decode_from(coding::ByteReader& r) {
  using coding::DecodeError;
  SEDGELINE_TRY(magic_ok, r.magic());
  if (!magic_ok) return std::unexpected(DecodeError::invalid_header("BloomFilter"));
  SEDGELINE_TRY(filter_type, r.u8());
  if (filter_type != 0) return std::unexpected(DecodeError::invalid_tag("FilterType", filter_type));
  SEDGELINE_TRY(hash_type, r.u8());
  if (hash_type != 0) return std::unexpected(DecodeError::invalid_tag("BloomHashType", hash_type));
  SEDGELINE_TRY(m, r.u64());
  SEDGELINE_TRY(k, r.u64());
  // m = 0 would make the probes divide by zero, and the bound on k limits the work of each lookup.
  if (m == 0 || m % 8 != 0 || k == 0 || k > MAX_PROBES) {
    return std::unexpected(DecodeError::invalid_header("BloomFilter"));
  }
  if (m / 8 > r.remaining()) return std::unexpected(DecodeError::eof());
  SEDGELINE_TRY(bits, r.bytes(m / 8));
  // Starts with no bits, so no zeroed array is built just to be replaced by the decoded one.
  BloomFilter f(0, k);
  f.m_ = m;
  f.bits_.assign(bits);
  return f;
}

}  // namespace sedgeline::bloom
