#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

// The seeded operation streams: every engine sees the same keys and values in the same order.
namespace storage_bench {

// Key i of the keyed workloads: 16 decimal digits, so keys sort as their numbers. Stored keys
// are the even numbers; the odd ones between them are the misses.
std::string numbered_key(std::uint64_t i);

// A bijection of [0, n) that looks random: a Feistel network on the next power of two, walking
// the cycle until it lands inside.
class Permutation {
 public:
  Permutation(std::uint64_t n, std::uint64_t seed);
  std::uint64_t operator()(std::uint64_t i) const;

 private:
  std::uint64_t n_;
  int half_bits_;
  std::array<std::uint64_t, 4> keys_;
};

// Value bytes that compress to about half, taken in turn from a seeded pool.
class Values {
 public:
  explicit Values(std::uint64_t seed);
  std::string_view next(std::size_t length);

 private:
  std::string pool_;
  std::size_t at_ = 0;
};

// The history of 64 devices: per record, a device chosen at random; its key is the device's
// 8-byte big-endian serial, its 8-byte topic key and a UUIDv7 taken from a simulated clock
// (10000 records a second), so each device's records are in time order and the devices'
// records interleave. Values of 50 to 500 bytes. Two streams of one seed are the same stream.
class HistoryStream {
 public:
  static constexpr int DEVICES = 64;
  static constexpr std::size_t PREFIX = 16;  // serial and topic key: one device's records

  explicit HistoryStream(std::uint64_t seed);
  // The next record; the views stay valid until the next call.
  std::pair<std::string_view, std::string_view> next();
  static std::string device_prefix(int device);

 private:
  std::mt19937_64 rng_;
  Values values_;
  std::uint64_t records_ = 0;
  std::array<std::uint64_t, DEVICES> last_ms_{};
  std::array<std::uint16_t, DEVICES> counter_{};
  std::string key_;
};

}  // namespace storage_bench
