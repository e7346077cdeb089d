#include "sedgeline/memtable/memtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "sedgeline/testing.h"

namespace sedgeline::memtable {
namespace {

using testing::s;
using testing::value;

std::optional<SeqNo> seqno_of(const std::optional<InternalValue>& v) {
  if (!v) return std::nullopt;
  return v->key.seqno;
}

TEST(Memtable, StartsEmpty) {
  Memtable m;
  EXPECT_EQ(m.size(), 0u);
  EXPECT_TRUE(m.is_empty());
  EXPECT_FALSE(m.get_highest_seqno());
}

TEST(Memtable, SizeCountsEveryInsertAndReplacesEqualVersions) {
  Memtable m;
  EXPECT_EQ(m.insert(value("a", "b", 1)), std::pair(11u, 11u));
  EXPECT_EQ(m.insert(value("a", "b", 2)), std::pair(11u, 22u));
  m.insert(value("a", "c", 2));
  EXPECT_EQ(m.size(), 33u);
  EXPECT_EQ(m.get("a", std::nullopt)->value.view(), "c");
  int n = 0;
  auto it = m.iter();
  while (it.next()) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(m.get_highest_seqno(), 2u);
}

// Seqnos arrive out of order (recovery, and writers that draw a seqno before taking the lock):
// the bounds follow every insert, a replacement and a tombstone included.
TEST(Memtable, SeqnoBoundsFollowEveryInsert) {
  Memtable m;
  struct Step {
    InternalValue entry;
    SeqNo highest, lowest;
  };
  for (const Step& step : std::vector<Step>{{value("b", "v", 5), 5, 5},
                                            {value("a", "v", 3), 5, 3},
                                            {value("c", "v", 9), 9, 3},
                                            {value("a", "w", 3), 9, 3},
                                            {InternalValue::new_tombstone("b", 7), 9, 3},
                                            {value("d", "v", 0), 9, 0},
                                            {value("a", "v", 12), 12, 0}}) {
    m.insert(step.entry);
    EXPECT_EQ(m.get_highest_seqno(), step.highest) << step.entry.key.seqno;
    EXPECT_EQ(m.get_lowest_seqno(), step.lowest) << step.entry.key.seqno;
  }
  Memtable zero;
  zero.insert(value("a", "v", 0));
  EXPECT_EQ(zero.get_highest_seqno(), 0u);
  EXPECT_EQ(zero.get_lowest_seqno(), 0u);
}

TEST(Memtable, LookupBelowBound) {
  Memtable m;
  for (SeqNo q : {3, 5, 9}) m.insert(value("a", "v", q));
  m.insert(value("ab", "v", 100));
  struct Case {
    std::optional<SeqNo> bound, want;
  };
  for (auto c : std::vector<Case>{{std::nullopt, 9},
                                  {9, 5},
                                  {6, 5},
                                  {4, 3},
                                  {3, std::nullopt},
                                  {0, std::nullopt},
                                  {1000, 9}}) {
    EXPECT_EQ(seqno_of(m.get("a", c.bound)), c.want) << (c.bound ? *c.bound : 0);
  }
  EXPECT_FALSE(m.get("aa", std::nullopt));  // between two keys
  EXPECT_FALSE(m.get(std::string(70000, 'a'), std::nullopt));
}

TEST(Memtable, TombstonesAreReturnedAsSuch) {
  Memtable m;
  m.insert(value("a", "v", 5));
  m.insert(InternalValue::new_tombstone("a", 7));
  EXPECT_EQ(m.get("a", 8)->key.value_type, ValueType::Tombstone);
  EXPECT_EQ(m.get("a", 7)->key.value_type, ValueType::Value);
  EXPECT_EQ(m.get("a", 6)->key.value_type, ValueType::Value);
}

std::vector<std::string> drain(Memtable::Range r, std::string_view pattern) {
  std::vector<std::string> out;
  for (char c : pattern) {
    auto v = c == 'f' ? r.next() : r.next_back();
    if (!v) break;
    out.push_back(std::string(v->key.user_key.view()) + std::to_string(v->key.seqno));
  }
  return out;
}

TEST(Memtable, RangeFromBothEnds) {
  Memtable m;
  for (auto [k, q] : std::vector<std::pair<std::string, SeqNo>>{
           {"a", 1}, {"b", 2}, {"b", 1}, {"c", 3}, {"d", 4}}) {
    m.insert(value(k, "", q));
  }
  using B = Bound<InternalKey>;
  auto all = [&] { return m.range(B::unbounded(), B::unbounded()); };
  EXPECT_EQ(drain(all(), "ffffff"), (std::vector<std::string>{"a1", "b2", "b1", "c3", "d4"}));
  EXPECT_EQ(drain(all(), "bbbbbb"), (std::vector<std::string>{"d4", "c3", "b1", "b2", "a1"}));
  EXPECT_EQ(drain(all(), "fbfbfb"), (std::vector<std::string>{"a1", "d4", "b2", "c3", "b1"}));

  // User-key bounds as range reads turn them into internal keys.
  auto lo_incl = B::included(InternalKey(s("b"), MAX_SEQNO, ValueType::Value));
  auto hi_excl = B::excluded(InternalKey(s("d"), MAX_SEQNO, ValueType::Value));
  EXPECT_EQ(drain(m.range(lo_incl, hi_excl), "fffff"),
            (std::vector<std::string>{"b2", "b1", "c3"}));
  auto lo_excl = B::excluded(InternalKey(s("b"), 0, ValueType::Value));
  auto hi_incl = B::included(InternalKey(s("c"), 0, ValueType::Value));
  EXPECT_EQ(drain(m.range(lo_excl, hi_incl), "bbb"), (std::vector<std::string>{"c3"}));
  EXPECT_TRUE(drain(m.range(hi_excl, lo_incl), "fb").empty());
  EXPECT_TRUE(drain(Memtable().range(B::unbounded(), B::unbounded()), "fb").empty());
}

// Writers insert and replace while readers look up and walk both ways; every reader must see
// a sorted list and values that were really written.
TEST(Memtable, ConcurrentInsertsReplacementsAndReads) {
  Memtable m;
  constexpr int WRITERS = 4, PER_WRITER = 4000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < PER_WRITER; ++i) {
        std::string key = "k" + std::to_string(i % 997);
        SeqNo q = static_cast<SeqNo>(i / 997 * WRITERS + w);
        m.insert(value(key, "w" + std::to_string(w), q));
        m.insert(value(key, "r" + std::to_string(w), q));  // in-place replacement
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      while (!done.load()) {
        auto range = m.range(Bound<InternalKey>::unbounded(), Bound<InternalKey>::unbounded());
        std::optional<InternalValue> prev;
        while (auto v = r == 0 ? range.next() : range.next_back()) {
          if (prev) {
            ASSERT_TRUE(r == 0 ? *prev < *v : *v < *prev);
          }
          char c = v->value.view()[0];
          ASSERT_TRUE(c == 'w' || c == 'r');
          prev = std::move(v);
        }
        ASSERT_FALSE(m.get("k5", std::nullopt) &&
                     m.get("k5", std::nullopt)->key.user_key.view() != "k5");
      }
    });
  }
  for (int w = 0; w < WRITERS; ++w) threads[static_cast<std::size_t>(w)].join();
  done = true;
  for (std::size_t i = WRITERS; i < threads.size(); ++i) threads[i].join();

  std::map<std::pair<std::string, SeqNo>, std::string> want;
  for (int w = 0; w < WRITERS; ++w) {
    for (int i = 0; i < PER_WRITER; ++i) {
      want[{"k" + std::to_string(i % 997), static_cast<SeqNo>(i / 997 * WRITERS + w)}] =
          "r" + std::to_string(w);
    }
  }
  std::size_t n = 0;
  SeqNo highest = 0;
  auto it = m.iter();
  while (auto v = it.next()) {
    ++n;
    highest = std::max(highest, v->key.seqno);
    EXPECT_EQ(want.at({std::string(v->key.user_key.view()), v->key.seqno}), v->value.view());
  }
  EXPECT_EQ(n, want.size());
  EXPECT_EQ(m.get_highest_seqno(), highest);
  EXPECT_EQ(m.get_lowest_seqno(), 0u);
}

}  // namespace
}  // namespace sedgeline::memtable
