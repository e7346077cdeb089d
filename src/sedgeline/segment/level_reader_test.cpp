/*
 * Checks level readers against small segments written to a temporary directory. The fixture builds
 * a level from lists of keys, and drain turns a walk over it into a string of keys that the tests
 * compare. They cover the choice of segments for given bounds, walks that alternate between the
 * ends, chains of levels, and the fatal exits for levels that are empty or overlap.
 */
#include "sedgeline/segment/level_reader.h"

#include <gtest/gtest.h>

#include "sedgeline/testing.h"
#include "testkit/files.h"

namespace sedgeline::segment::level_reader {
namespace {

using testing::s;
using testing::value;
using SBound = Bound<brindle::Slice>;

class LevelReaderTest : public ::testing::Test {
 protected:
  // A disjoint level of segments holding the given keys, one segment per list.
  std::shared_ptr<const level_manifest::level::Level> level(
      std::vector<std::vector<std::string>> segments) {
    auto l = std::make_shared<level_manifest::level::Level>();
    for (const auto& keys : segments) {
      std::vector<InternalValue> items;
      for (const auto& k : keys) items.push_back(value(k, k, 1));
      // Segments of a test share one directory, so each takes a new id.
      l->insert(testing::write_segment(dir.path(), next_id++, items, 0, cache, table));
    }
    return l;
  }

  testkit::TempDir dir;
  std::uint64_t next_id = 0;
  std::shared_ptr<block_cache::BlockCache> cache =
      block_cache::BlockCache::with_capacity_bytes(1 << 20);
  std::shared_ptr<descriptor_table::FileDescriptorTable> table =
      descriptor_table::FileDescriptorTable::create(64, 1);
};

// Repeats the pattern until a read finds nothing: 'f' reads from the front, any other letter from
// the back. An empty pattern reads forwards only.
template <class R>
std::string drain(R&& r, std::string_view pattern = "") {
  std::string out;
  for (std::size_t i = 0;; ++i) {
    char dir = pattern.empty() ? 'f' : pattern[i % pattern.size()];
    auto item = dir == 'f' ? r.next() : r.next_back();
    if (!item) return out;
    EXPECT_TRUE(*item);
    out += std::string((*item)->key.user_key.view()) + " ";
  }
}

TEST_F(LevelReaderTest, ChoosesTheSegmentsOfTheBounds) {
  auto l = level({{"b", "c"}, {"e", "f"}, {"h", "i"}});
  auto read = [&](SBound lo, SBound hi) { return drain(LevelReader(l, lo, hi)); };
  EXPECT_EQ(read(SBound::unbounded(), SBound::unbounded()), "b c e f h i ");
  EXPECT_EQ(read(SBound::included(s("d")), SBound::excluded(s("e"))), "");  // between segments
  EXPECT_EQ(read(SBound::included(s("e")), SBound::included(s("e"))), "e ");
  // Excluding c, the maximum of the first segment, rules that segment out, while including it on
  // the next line keeps it.
  EXPECT_EQ(read(SBound::excluded(s("c")), SBound::unbounded()), "e f h i ");
  EXPECT_EQ(read(SBound::included(s("c")), SBound::excluded(s("h"))), "c e f ");
  EXPECT_EQ(read(SBound::unbounded(), SBound::included(s("h"))), "b c e f h ");
  // Here every maximum lies below the bound and lo equals the segment count; on the next line no
  // minimum lies below b and the count is 0.
  EXPECT_EQ(read(SBound::included(s("j")), SBound::unbounded()), "");
  EXPECT_EQ(read(SBound::unbounded(), SBound::excluded(s("b"))), "");
  EXPECT_EQ(drain(LevelReader(l, SBound::excluded(s("b")), SBound::excluded(s("i"))), "b"),
            "h f e c ");
}

// With "fb" the reads go a, j, b, i, c, h, d, g, e, and the last one takes f from the back of the
// middle segment, which the front walk had opened.
TEST_F(LevelReaderTest, BothEndsMeetOnce) {
  auto l = level({{"a", "b"}, {"c", "d"}, {"e", "f"}, {"g", "h"}, {"i", "j"}});
  for (std::string pattern : {"fb", "ffb", "bbf", "b"}) {
    std::string got = drain(LevelReader(l, SBound::unbounded(), SBound::unbounded()), pattern);
    std::vector<std::string> keys;
    // Each key is one letter and a space, hence the step of 2. Sorting drops the read order but
    // keeps duplicates, so both a lost and a repeated key fail the comparison.
    for (std::size_t i = 0; i < got.size(); i += 2) keys.push_back(got.substr(i, 1));
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}))
        << pattern;
  }
}

TEST_F(LevelReaderTest, ChainedLevelsInKeyOrder) {
  auto l1 = level({{"a", "b"}, {"c"}});
  auto l2 = level({{"m", "n"}});
  auto l3 = level({{"x"}, {"y", "z"}});
  // Draining uses a chain up, so each direction gets a new one over the same levels.
  auto chain = [&] {
    std::deque<LevelReader> readers;
    for (const auto& l : {l1, l2, l3})
      readers.emplace_back(l, SBound::unbounded(), SBound::unbounded());
    return multi_reader::MultiReader(std::move(readers));
  };
  EXPECT_EQ(drain(chain()), "a b c m n x y z ");
  EXPECT_EQ(drain(chain(), "b"), "z y x n m c b a ");
}

TEST_F(LevelReaderTest, RefusesLevelsItCannotRead) {
  auto empty = std::make_shared<level_manifest::level::Level>();
  EXPECT_EXIT(LevelReader(empty, SBound::unbounded(), SBound::unbounded()),
              ::testing::ExitedWithCode(101), "level reader cannot read empty level");
  // The helper returns a const level, so a copy is made to insert into; b falls between a and c,
  // which makes the two segments overlap.
  auto overlapping = std::make_shared<level_manifest::level::Level>(*level({{"a", "c"}}));
  overlapping->insert(testing::write_segment(dir.path(), 99, {value("b", "", 1)}, 0, cache, table));
  EXPECT_EXIT(LevelReader(overlapping, SBound::unbounded(), SBound::unbounded()),
              ::testing::ExitedWithCode(101), "level should be disjoint");
}

}  // namespace
}  // namespace sedgeline::segment::level_reader
