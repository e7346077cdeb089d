/*
 * Checks the order in which merged sources give up their entries, and which versions survive once
 * a newest-version stream is laid over the merger. Sources are in-memory lists; drain_items reads
 * them by a pattern of f and b, for front and back, and returns strings such as a:7 for key a at
 * seqno 7, or E for an error. Items taken from the back are listed in reverse, so one expected
 * list can serve several patterns. The last test compares random inputs with a sorted reference.
 */
#include "sedgeline/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "sedgeline/mvcc_stream.h"
#include "sedgeline/test_stages.h"

namespace sedgeline::merge {
namespace {

using testing::drain_items;
using testing::entry;
using testing::VecSource;
using Strings = std::vector<std::string>;

Merger<VecSource> merger(std::vector<VecSource> sources) { return Merger(std::move(sources)); }

TEST(Merger, InterleavesInInternalKeyOrderFromEitherEnd) {
  auto make = [] {
    return merger({VecSource{entry("a", 5), entry("c", 1)},
                   VecSource{entry("a", 7), entry("b", 2), entry("c", 3)}, VecSource{}});
  };
  // Within a key the higher seqno sorts first, so a:7 of the second source comes before a:5 of the
  // first.
  const Strings all{"a:7", "a:5", "b:2", "c:3", "c:1"};
  for (std::string_view pattern : {"f", "b", "fb", "bf", "ffb", "bbf"}) {
    auto m = make();
    EXPECT_EQ(drain_items(m, pattern), all) << pattern;
  }
  auto none = merger({});
  EXPECT_FALSE(none.next());
  EXPECT_FALSE(none.next_back());
}

TEST(Merger, EqualVersionsComeFromTheEarlierSourceFirst) {
  auto m = merger({VecSource{entry("k", 4)}, VecSource{entry("k", 4)}});
  // The merger does not remove duplicates: both copies of k:4 come out.
  EXPECT_EQ(drain_items(m), (Strings{"k:4", "k:4"}));
  // Tagged by value so that the sources can be told apart, in both directions.
  for (bool forward : {true, false}) {
    auto tagged =
        merger({VecSource{InternalValue::from_components("k", "first", 4, ValueType::Value)},
                VecSource{InternalValue::from_components("k", "second", 4, ValueType::Value)}});
    // The tie goes to the earlier source from the back as well, so for equal versions reading
    // backward is not the mirror image of reading forward.
    auto item = forward ? tagged.next() : tagged.next_back();
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->value.view(), "first");
  }
  // The stream compares user keys alone, so the second k:4 is dropped like an older version would
  // be.
  mvcc_stream::MvccStream stream(merger({VecSource{entry("k", 4)}, VecSource{entry("k", 4)}}));
  EXPECT_EQ(drain_items(stream), (Strings{"k:4"}));
}

TEST(Merger, PendingErrorsComeFirstFromTheLastErringSource) {
  auto m =
      merger({VecSource{entry("a", 1)}, VecSource(std::vector<Item>{testing::io_error("first")}),
              VecSource(std::vector<Item>{entry("b", 1), testing::io_error("second")}),
              VecSource(std::vector<Item>{testing::io_error("third")})});
  // Only errors at the head of a source are pending here: "third" and "first". "second" still
  // stands behind b:1.
  auto first = m.next();
  ASSERT_TRUE(first && !*first);
  EXPECT_NE(first->error().to_string().find("third"), std::string::npos);
  auto second = m.next();
  ASSERT_TRUE(second && !*second);
  EXPECT_NE(second->error().to_string().find("first"), std::string::npos);
  // With the two pending errors gone the entries flow again, and "second" surfaces once b:1 has
  // been taken.
  EXPECT_EQ(drain_items(m), (Strings{"a:1", "b:1", "E"}));
}

TEST(MvccStream, KeepsTheNewestVersionFromEitherEnd) {
  auto make = [] {
    return mvcc_stream::MvccStream(
        merger({VecSource{entry("a", 9), entry("a", 4), entry("c", 2)},
                VecSource{entry("a", 7), entry("b", 1), entry("c", 6), entry("c", 5)}}));
  };
  // For key a the versions 9, 7 and 4 are spread over both sources. From the back the stream meets
  // 4 first and must go on to 9 before it may yield.
  for (std::string_view pattern : {"f", "b", "fb", "bf"}) {
    auto stream = make();
    EXPECT_EQ(drain_items(stream, pattern), (Strings{"a:9", "b:1", "c:6"})) << pattern;
  }
}

TEST(MvccStream, AnErrorComesBeforeTheVersionBeingLookedPast) {
  auto make = [](std::vector<Item> items) { return mvcc_stream::MvccStream(VecSource(items)); };
  std::vector<Item> two_keys{entry("a", 2), testing::io_error("x"), entry("b", 1)};
  auto forward = make(two_keys);
  // The stream holds a:2 when its look ahead meets the error, so it yields the error first and a:2
  // on the next call.
  EXPECT_EQ(drain_items(forward), (Strings{"E", "a:2", "b:1"}));
  auto backward = make(two_keys);
  // From the back the error also comes out first, ahead of the held b:1; it stands last because
  // back items are listed in reverse.
  EXPECT_EQ(drain_items(backward, "b"), (Strings{"a:2", "b:1", "E"}));
  // Versions of one key on both sides of the error: the newest comes out, from either end and
  // with the ends meeting at the error.
  for (std::string_view pattern : {"f", "b", "fb", "bf"}) {
    auto versions = make({entry("a", 9), testing::io_error("x"), entry("a", 4)});
    auto got = drain_items(versions, pattern);
    // Where the error lands in the list depends on the pattern, so it is removed before comparing.
    std::erase(got, "E");
    EXPECT_EQ(got, (Strings{"a:9"})) << pattern;
  }
}

// Random sources of distinct versions, read in random direction patterns: the merger yields every
// version once in order, the newest-version stream the first version of each key.
TEST(Merger, RandomSourcesMatchASortedReference) {
  // The seed is fixed, so a failing round can be repeated.
  std::mt19937_64 rng(0x3e36e);
  for (int round = 0; round < 300; ++round) {
    std::size_t source_count = rng() % 6;
    std::vector<std::vector<InternalValue>> lists(source_count);
    std::set<std::pair<std::string, SeqNo>> used;
    std::vector<InternalValue> all;
    // There may be no source at all; the check on source_count then keeps the modulo below from
    // dividing by zero.
    for (std::size_t i = 0, n = rng() % 40; i < n && source_count > 0; ++i) {
      std::string key(1, static_cast<char>('a' + rng() % 8));
      SeqNo seqno = rng() % 20;
      if (!used.insert({key, seqno}).second) continue;
      auto e = entry(key, seqno);
      lists[rng() % source_count].push_back(e);
      all.push_back(e);
    }
    std::vector<VecSource> sources;
    std::vector<VecSource> erring;  // the same, with errors between the entries
    std::size_t errors = 0;
    for (auto& l : lists) {
      // A source must already be in internal key order, since the merger only compares the ends of
      // its sources.
      std::sort(l.begin(), l.end());
      sources.emplace_back(std::vector<Item>(l.begin(), l.end()));
      std::vector<Item> with_errors;
      for (const auto& e : l) {
        if (rng() % 4 == 0) {
          with_errors.push_back(testing::io_error("x"));
          ++errors;
        }
        with_errors.push_back(e);
      }
      erring.emplace_back(std::move(with_errors));
    }
    std::sort(all.begin(), all.end());
    Strings expected, newest;
    for (const auto& e : all) {
      std::string key(e.key.user_key.view());
      expected.push_back(key + ":" + std::to_string(e.key.seqno));
      // In sorted order the first version of a key is its newest: after a:19, an entry a:4 starts
      // with "a:" too and is passed over.
      if (newest.empty() || !newest.back().starts_with(key + ":"))
        newest.push_back(expected.back());
    }
    std::string pattern;
    for (std::size_t i = 0, n = 1 + rng() % 5; i < n; ++i) pattern += rng() % 2 ? 'f' : 'b';

    // The plain merger reads a copy, because the same sources are moved into the stream below.
    auto copy = sources;
    Merger m(std::move(copy));
    ASSERT_EQ(drain_items(m, pattern), expected) << pattern;
    mvcc_stream::MvccStream stream(Merger(std::move(sources)));
    ASSERT_EQ(drain_items(stream, pattern), newest) << pattern;
    // Errors come out once each and take no entry with them.
    mvcc_stream::MvccStream through_errors(Merger(std::move(erring)));
    auto got = drain_items(through_errors, pattern);
    ASSERT_EQ(static_cast<std::size_t>(std::ranges::count(got, "E")), errors) << pattern;
    std::erase(got, "E");
    ASSERT_EQ(got, newest) << pattern;
  }
}

}  // namespace
}  // namespace sedgeline::merge
