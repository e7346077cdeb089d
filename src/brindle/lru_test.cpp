#include "brindle/lru.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace brindle::lru {
namespace {

// (key, version): a value says which write it came from.
using Versioned = std::pair<std::uint64_t, std::uint64_t>;

struct SpreadHash {
  std::size_t operator()(std::uint64_t k) const noexcept { return mix(k); }
};
// Keys in runs of eight share a hash: long probe runs that wrap round the table.
struct ClusteredHash {
  std::size_t operator()(std::uint64_t k) const noexcept { return mix(k / 8); }
};

TEST(ShardedLru, WithoutHitsTheOldestGoFirst) {
  ShardedLru<std::uint64_t, Versioned, SpreadHash> lru(50);
  for (std::uint64_t k = 1; k <= 60; ++k) lru.insert(k, {k, 0}, 1);
  for (std::uint64_t k = 1; k <= 10; ++k) EXPECT_FALSE(lru.get(k)) << k;
  for (std::uint64_t k = 11; k <= 60; ++k) EXPECT_TRUE(lru.get(k)) << k;
  EXPECT_EQ(lru.len(), 50u);
  EXPECT_EQ(lru.weight(), 50u);
}

TEST(ShardedLru, AHitKeepsAnOldEntry) {
  ShardedLru<std::uint64_t, Versioned, SpreadHash> lru(8);
  for (std::uint64_t k = 1; k <= 8; ++k) lru.insert(k, {k, 0}, 1);
  ASSERT_TRUE(lru.get(1));  // out of the front quarter: moves to the front
  lru.insert(9, {9, 0}, 1);
  EXPECT_TRUE(lru.get(1));
  EXPECT_FALSE(lru.get(2));
}

TEST(ShardedLru, TooHeavyOrNoCapacityKeepsNothing) {
  ShardedLru<std::uint64_t, Versioned, SpreadHash> small(10);
  small.insert(1, {1, 0}, 11);
  EXPECT_FALSE(small.get(1));
  ShardedLru<std::uint64_t, Versioned, SpreadHash> none(0);
  none.insert(1, {1, 0}, 0);
  EXPECT_FALSE(none.get(1));
  EXPECT_EQ(none.len(), 0u);
}

// Random inserts and hits over more keys than fit, through the tables' growth and the shifts of
// removal: every key is found with its last write or not at all, and the weight stays within
// the budget. Run on one shard and on many.
template <class Hash>
void churn(std::uint64_t capacity, std::uint64_t max_weight) {
  ShardedLru<std::uint64_t, Versioned, Hash> lru(capacity);
  std::map<std::uint64_t, std::uint64_t> last;  // key -> version of its last write
  std::mt19937_64 rng(7);
  std::uint64_t version = 0;
  for (int op = 0; op < 20000; ++op) {
    std::uint64_t k = rng() % 3000;
    if (rng() % 10 < 7) {
      lru.insert(k, {k, ++version}, 1 + rng() % max_weight);
      last[k] = version;
      auto v = lru.get(k);
      ASSERT_TRUE(v);
      ASSERT_EQ(v->second, version);
    } else if (auto v = lru.get(k)) {
      ASSERT_EQ(*v, Versioned(k, last[k]));
    }
    ASSERT_LE(lru.weight(), capacity);
  }
  std::size_t present = 0;
  for (const auto& [k, v] : last) {
    if (auto got = lru.get(k)) {
      EXPECT_EQ(got->second, v);
      ++present;
    }
  }
  EXPECT_EQ(present, lru.len());
}

TEST(ShardedLru, ChurnKeepsTheLastWriteOfEveryKeyItHolds) {
  churn<SpreadHash>(1200, 3);
  churn<ClusteredHash>(1200, 3);
  churn<SpreadHash>(8ull << 20, 40000);
  churn<ClusteredHash>(8ull << 20, 40000);
}

}  // namespace
}  // namespace brindle::lru
