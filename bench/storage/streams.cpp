/*
 * Turns seeds into the benchmark's keys and values without a real clock or other outside input, so
 * the same seed and the same calls give the same bytes. mix scrambles integers for the permutation
 * and the device prefixes, and put_be64 writes numbers so that byte order is numeric order.
 * HistoryStream joins these with a Values pool; the order of its random draws is part of the
 * stream.
 */
#include "streams.h"

#include <bit>
#include <cstdio>

namespace storage_bench {

std::string numbered_key(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llu", static_cast<unsigned long long>(i));
  return buf;
}

namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

void put_be64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

}  // namespace

// Needs n above 0. The network works on two halves of half_bits_ bits: n = 1000 has a bit width of
// 10, so 5 bits each and a domain of 1024.
Permutation::Permutation(std::uint64_t n, std::uint64_t seed) : n_(n) {
  int bits = std::max(2, static_cast<int>(std::bit_width(n)));
  half_bits_ = (bits + 1) / 2;
  for (auto& k : keys_) k = mix(seed++);
}

std::uint64_t Permutation::operator()(std::uint64_t i) const {
  std::uint64_t mask = (1ULL << half_bits_) - 1;
  // Each pass is a bijection of the whole domain, so repeating it from an i below n_ must lead
  // back below n_, and distinct i give distinct results.
  do {
    std::uint64_t left = i >> half_bits_, right = i & mask;
    for (auto k : keys_) {
      std::uint64_t next = left ^ (mix(right ^ k) & mask);
      left = right;
      right = next;
    }
    i = (left << half_bits_) | right;
  } while (i >= n_);
  return i;
}

Values::Values(std::uint64_t seed) {
  // Pieces of 64 random printable bytes, each followed by a copy of itself.
  std::mt19937_64 rng(seed);
  constexpr std::size_t SIZE = 1 << 20;
  pool_.reserve(SIZE + 64);
  while (pool_.size() < SIZE) {
    std::string piece;
    for (int i = 0; i < 64; ++i) piece.push_back(static_cast<char>(' ' + rng() % 95));
    pool_ += piece;
    pool_ += piece;
  }
}

std::string_view Values::next(std::size_t length) {
  if (length > pool_.size() / 2) length = pool_.size() / 2;
  // A value is never split across the pool's end; the one that does not fit starts over at 0.
  if (at_ + length > pool_.size()) at_ = 0;
  std::string_view v(pool_.data() + at_, length);
  at_ += length;
  return v;
}

HistoryStream::HistoryStream(std::uint64_t seed) : rng_(seed), values_(seed + 1) {}

std::string HistoryStream::device_prefix(int device) {
  std::string p;
  // Serials below 0xFF.. so that prefixes always have a successor.
  put_be64(p, mix(static_cast<std::uint64_t>(device) + 1) >> 8);
  put_be64(p, mix(static_cast<std::uint64_t>(device) + 1000));
  return p;
}

std::pair<std::string_view, std::string_view> HistoryStream::next() {
  constexpr std::uint64_t EPOCH_MS = 1735689600000ULL;  // 2025-01-01
  auto device = static_cast<int>(rng_() % DEVICES);
  std::uint64_t ms = EPOCH_MS + records_++ / 10;
  auto d = static_cast<std::size_t>(device);
  // Ten records share a millisecond, so the counter stays below 10 and the 12-bit mask cuts
  // nothing off.
  counter_[d] = last_ms_[d] == ms ? static_cast<std::uint16_t>(counter_[d] + 1) : 0;
  last_ms_[d] = ms;
  key_ = device_prefix(device);
  // UUIDv7: 48 bits of milliseconds, version 7, a 12-bit counter within the millisecond, the
  // variant bits and 62 random bits.
  put_be64(key_, (ms << 16) | 0x7000 | (counter_[d] & 0x0FFF));
  put_be64(key_, (rng_() >> 2) | 0x8000000000000000ULL);
  auto length = static_cast<std::size_t>(50 + rng_() % 451);
  return {key_, values_.next(length)};
}

}  // namespace storage_bench
