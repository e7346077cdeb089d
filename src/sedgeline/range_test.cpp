/*
 * Checks bounds and range reads against a real tree in a temporary directory. The fixture places
 * entries with chosen seqnos in the active memtable (put) or in a segment of a given level
 * (segment), then reads them through scan or prefix, which return strings such as b:2 in key
 * order. The tests cover prefix and bound handling, visibility and tombstones, a transaction's
 * extra memtable, the single chain for a disjoint tree, and iterators that stay open while the
 * tree changes.
 */
#include "sedgeline/range.h"

#include <gtest/gtest.h>

#include "sedgeline/test_stages.h"
#include "sedgeline/tree/tree.h"
#include "testkit/bytes.h"
#include "testkit/files.h"

namespace sedgeline::range {
namespace {

using testing::drain_items;
using testing::entry;
using testing::s;
using Strings = std::vector<std::string>;

// Keys are shown in hex because the bounds under test contain bytes such as 00 and ff.
std::string show(const UserBound& b) {
  switch (b.kind) {
    case BoundKind::Included:
      return "Included(" + testkit::hex(b.key.view()) + ")";
    case BoundKind::Excluded:
      return "Excluded(" + testkit::hex(b.key.view()) + ")";
    case BoundKind::Unbounded:
      break;
  }
  return "Unbounded";
}

TEST(PrefixBounds, RaiseTheLastByteThatIsNotFF) {
  struct Case {
    std::string prefix;
    std::string lower;
    std::string upper;
  };
  // The zero byte is built by count, since a "\0" literal would turn into an empty string.
  for (const auto& c : std::vector<Case>{
           {"", "Unbounded", "Unbounded"},
           {"ab", "Included(61 62)", "Excluded(61 63)"},
           {"a\xff", "Included(61 ff)", "Excluded(62)"},
           {"a\xfe\xff\xff", "Included(61 fe ff ff)", "Excluded(61 ff)"},
           {"\xff\xff", "Included(ff ff)", "Unbounded"},
           {std::string(1, '\0'), "Included(00)", "Excluded(01)"},
       }) {
    auto [lower, upper] = prefix_to_range(c.prefix);
    EXPECT_EQ(show(lower), c.lower) << testkit::hex(c.prefix);
    EXPECT_EQ(show(upper), c.upper) << testkit::hex(c.prefix);
  }
}

class RangeTest : public ::testing::Test {
 protected:
  // Declared before the tree: members are destroyed in reverse order, so the directory outlives
  // the tree that uses it.
  testkit::TempDir dir;
  tree::Tree t = *config::Config::create(dir.path()).open();

  void put(std::string_view key, SeqNo seqno, ValueType type = ValueType::Value) {
    t.append_entry(entry(key, seqno, type));
  }
  // Writes the entries as one segment of `level`.
  void segment(std::uint8_t level, std::vector<InternalValue> entries) {
    // A segment is written in internal key order; sorting here lets a test list its entries
    // freely.
    std::sort(entries.begin(), entries.end());
    testing::add_to_level(t, {testing::tree_segment(t, entries)}, level);
  }
  // The read seqno is exclusive: a scan at 6 sees versions up to 5.
  Strings scan(const UserBound& lo, const UserBound& hi, SeqNo seqno,
               std::string_view pattern = "f") {
    auto it = t.create_internal_range(lo, hi, seqno);
    return drain_items(it, pattern);
  }
  Strings prefix(std::string_view p, SeqNo seqno = MAX_SEQNO) {
    auto it = t.create_prefix(p, seqno);
    return drain_items(it);
  }
};

TEST_F(RangeTest, PrefixScansAcrossMemtablesAndLevels) {
  segment(1, {entry("a", 1), entry("ab", 2), entry(std::string("ab\0", 3), 3)});
  segment(2, {entry("ab\xff\xff", 4), entry("ac", 5)});
  put("b", 6);
  put("\xff", 7);
  put("\xff\xff", 8);
  put("\xfe", 9);
  // The explicit length keeps the zero byte, which would otherwise end the string after "ab".
  std::string zero("ab\0", 3);
  EXPECT_EQ(prefix("ab"), (Strings{"ab:2", zero + ":3", "ab\xff\xff:4"}));
  EXPECT_EQ(prefix("\xff"), (Strings{"\xff:7", "\xff\xff:8"}));
  // Five entries in the two segments and four in the memtable.
  EXPECT_EQ(prefix("").size(), 9u);
  // The key with the zero byte has seqno 3, which a read at 3 does not see.
  EXPECT_EQ(prefix("ab", 3), (Strings{"ab:2"}));
  EXPECT_EQ(prefix("x"), Strings{});
}

TEST_F(RangeTest, BoundsOfEveryKind) {
  segment(1, {entry("a", 1), entry("c", 1)});
  put("b", 2);
  put("d", 2);
  auto in = [](std::string_view k) { return UserBound::included(s(k)); };
  auto ex = [](std::string_view k) { return UserBound::excluded(s(k)); };
  const UserBound none = UserBound::unbounded();
  struct Case {
    UserBound lower, upper;
    Strings expected;
  };
  // Inverted or empty bounds give an empty result, not an error. The key of 70000 b's exceeds a
  // 16-bit length and sorts after "b" but before "c".
  const std::vector<Case> cases{
      {none, none, {"a:1", "b:2", "c:1", "d:2"}},
      {in("b"), in("b"), {"b:2"}},
      {in("b"), ex("b"), {}},
      {ex("b"), in("b"), {}},
      {in("c"), in("a"), {}},
      {ex("a"), ex("d"), {"b:2", "c:1"}},
      {in("a"), in("c"), {"a:1", "b:2", "c:1"}},
      {ex("c"), none, {"d:2"}},
      {none, ex("b"), {"a:1"}},
      // Bound keys longer than any stored key are compared like any other.
      {in(std::string(70000, 'b')), none, {"c:1", "d:2"}},
      {none, ex(std::string(70000, 'b')), {"a:1", "b:2"}},
  };
  for (const auto& c : cases) {
    for (std::string_view pattern : {"f", "b", "fb"}) {
      EXPECT_EQ(scan(c.lower, c.upper, 10, pattern), c.expected)
          << show(c.lower) << " " << show(c.upper) << " " << pattern;
    }
  }
}

TEST_F(RangeTest, ReadsTheNewestVisibleVersionAndHidesTombstones) {
  // Each of k, m and n has an old value in the segment and a newer version in the memtable, so the
  // read seqno decides which of the two is met.
  segment(1, {entry("k", 3), entry("m", 2), entry("n", 2)});
  put("k", 5, ValueType::Tombstone);
  put("m", 4, ValueType::WeakTombstone);
  put("n", 6);
  put("o", 7);
  const UserBound none = UserBound::unbounded();
  // The tombstones k:5 and m:4 are visible and hide the values beneath them.
  EXPECT_EQ(scan(none, none, 8), (Strings{"n:6", "o:7"}));
  EXPECT_EQ(scan(none, none, 6), (Strings{"n:2"}));  // the version at the read seqno is unseen
  // Neither tombstone is below 4, so the old values show again.
  EXPECT_EQ(scan(none, none, 4), (Strings{"k:3", "m:2", "n:2"}));
  EXPECT_EQ(scan(none, none, 2), Strings{});
  EXPECT_EQ(scan(none, none, 0), Strings{});
  // The same version in a sealed memtable and a segment comes out once.
  put("p", 9);
  auto sealed = t.rotate_memtable();
  ASSERT_TRUE(sealed);
  segment(0, {entry("p", 9)});
  EXPECT_EQ(scan(UserBound::included(s("p")), none, 10, "b"), (Strings{"p:9"}));
}

TEST_F(RangeTest, ExtraMemtableIsReadWithoutSeqnoFilter) {
  segment(1, {entry("a", 1), entry("b", 1)});
  put("c", 2);
  auto extra = std::make_shared<memtable::Memtable>();
  // Seqno 50 is above the read seqno 3, yet this tombstone must hide a:1, just as d:50 must be
  // seen.
  extra->insert(entry("a", 50, ValueType::Tombstone));
  extra->insert(entry("d", 50));
  auto it = t.create_internal_range(UserBound::unbounded(), UserBound::unbounded(), 3, extra);
  EXPECT_EQ(drain_items(it, "bf"), (Strings{"b:1", "c:2", "d:50"}));
}

TEST_F(RangeTest, EmptyTreeYieldsNothing) {
  EXPECT_EQ(scan(UserBound::unbounded(), UserBound::unbounded(), MAX_SEQNO, "f"), Strings{});
  EXPECT_EQ(scan(UserBound::unbounded(), UserBound::unbounded(), MAX_SEQNO, "b"), Strings{});
}

TEST_F(RangeTest, WhollyDisjointTreeReadsAsOneRun) {
  // The levels are filled out of key order, so reading them by level number would give e and f
  // first.
  segment(3, {entry("a", 1), entry("b", 1)});
  segment(1, {entry("e", 2), entry("f", 2)});
  segment(2, {entry("c", 1), entry("d", 1)});
  ASSERT_TRUE(t.inner()->with_levels_read([](const auto& m) { return m.is_disjoint(); }));
  EXPECT_EQ(scan(UserBound::excluded(s("a")), UserBound::excluded(s("f")), 10, "bf"),
            (Strings{"b:1", "c:1", "d:1", "e:2"}));
}

// An open iterator holds no lock: the thread that holds it can write, rotate, flush and register
// on the same tree, and the iterator goes on reading what it started with.
TEST_F(RangeTest, OpenIteratorDoesNotBlockItsOwnThread) {
  put("a", 1);
  put("b", 2);
  // Read seqno 3 covers a:1 and b:2; the c:3 written later stays unseen even though it enters the
  // same memtable.
  auto it = t.create_internal_range(UserBound::unbounded(), UserBound::unbounded(), 3);
  auto first = it.next();
  ASSERT_TRUE(first && *first);
  put("c", 3);
  testing::flush_active(t);
  put("d", 4);
  // Only b:2 is left, since a:1 was already taken from the front, and it is still readable after
  // the flush.
  EXPECT_EQ(drain_items(it, "b"), (Strings{"b:2"}));
  EXPECT_EQ(scan(UserBound::unbounded(), UserBound::unbounded(), 10),
            (Strings{"a:1", "b:2", "c:3", "d:4"}));
}

}  // namespace
}  // namespace sedgeline::range
