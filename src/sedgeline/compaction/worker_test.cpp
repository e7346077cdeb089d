#include "sedgeline/compaction/worker.h"

#include <gtest/gtest.h>

#include "sedgeline/test_stages.h"
#include "sedgeline/tree/tree.h"
#include "testkit/files.h"

namespace sedgeline::compaction::worker {
namespace {

using testing::entry;
using testing::FaultyFileSystem;
using Strings = std::vector<std::string>;
using Ids = std::vector<std::uint64_t>;
constexpr auto TOMB = ValueType::Tombstone;
constexpr auto WEAK = ValueType::WeakTombstone;

// A strategy that always makes the same choice.
class Fixed : public CompactionStrategy {
 public:
  explicit Fixed(Choice c) : choice_(std::move(c)) {}
  Choice choose(const level_manifest::LevelManifest&, const config::Config&) const override {
    return choice_;
  }

 private:
  Choice choice_;
};

class WorkerTest : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::shared_ptr<FaultyFileSystem> faulty = std::make_shared<FaultyFileSystem>();
  tree::Tree t = *config::Config::create(dir.path()).level_count(3).file_system(faulty).open();

  std::uint64_t segment(std::uint8_t level, std::vector<InternalValue> entries,
                        tree::Tree* tree = nullptr) {
    tree::Tree& on = tree != nullptr ? *tree : t;
    std::sort(entries.begin(), entries.end());
    auto s = testing::tree_segment(on, entries);
    testing::add_to_level(on, {s}, level);
    return s.id();
  }
  Result<void> run(Choice c, SeqNo threshold = 0) {
    return t.compact(std::make_shared<Fixed>(std::move(c)), threshold);
  }
  Ids level(std::size_t i) const {
    Ids ids;
    for (const auto& s : t.inner()->snapshot_of_levels()[i]->segments) ids.push_back(s.id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  const std::vector<segment::Segment>& segments(std::size_t i) const {
    return t.inner()->snapshot_of_levels()[i]->segments;
  }
  bool no_hidden_segments() const {
    return t.inner()->with_levels_read([](const auto& m) { return m.hidden_set().empty(); });
  }
  bool exists(std::uint64_t id) const {
    return std::filesystem::exists(t.segments_folder() / std::to_string(id));
  }
  Strings all(SeqNo seqno = MAX_SEQNO) const {
    auto it = t.create_internal_range({}, {}, seqno);
    return testing::drain_items(it);
  }
  std::size_t file_count() const {
    auto it = std::filesystem::directory_iterator(t.segments_folder());
    return static_cast<std::size_t>(std::distance(it, {}));
  }
};

TEST_F(WorkerTest, DoNothingWritesNothing) {
  auto levels = t.config().path() / "levels";
  std::filesystem::remove(levels);
  ASSERT_TRUE(run(DoNothing{}));
  EXPECT_FALSE(std::filesystem::exists(levels));
}

TEST_F(WorkerTest, MovePutsWholeSegmentsIntoAnotherLevel) {
  auto a = segment(0, {entry("a", 1)});
  auto b = segment(0, {entry("b", 2)});
  ASSERT_TRUE(run(Move{{a, 999}, 2, 0}));
  EXPECT_EQ(level(0), Ids{b});
  EXPECT_EQ(level(2), Ids{a});
  EXPECT_TRUE(exists(a));
  auto reopened = *config::Config::create(dir.path()).open();
  EXPECT_EQ(reopened.inner()->snapshot_of_levels()[2]->segments.size(), 1u);
}

TEST_F(WorkerTest, DropRemovesSegmentsAndTheirFilesGoWithTheLastReader) {
  auto a = segment(0, {entry("a", 1)});
  auto b = segment(1, {entry("b", 2)});
  auto c = segment(1, {entry("c", 3)});
  auto reader = t.create_internal_range({}, range::UserBound::included(testing::s("b")), MAX_SEQNO);
  std::filesystem::remove(t.segments_folder() / std::to_string(c));  // already gone
  ASSERT_TRUE(run(Drop{{a, b, c, 999}}));
  EXPECT_TRUE(level(0).empty());
  EXPECT_TRUE(level(1).empty());
  EXPECT_TRUE(exists(a));  // still read
  EXPECT_EQ(testing::drain_items(reader, "bf"), (Strings{"a:1", "b:2"}));
  { auto gone = std::move(reader); }
  EXPECT_FALSE(exists(a));
  EXPECT_FALSE(exists(b));
  EXPECT_EQ(all(), Strings{});
}

TEST_F(WorkerTest, MergeReplacesInputsByOutputsWithoutTheVersionsNobodyReads) {
  auto a = segment(0, {entry("a", 5), entry("b", 6, TOMB), entry("c", 7)});
  auto b = segment(0, {entry("a", 2), entry("b", 3), entry("d", 4)});
  auto c = segment(1, {entry("a", 1), entry("e", 1)});
  auto before = all(5);
  ASSERT_TRUE(run(Merge{{a, b, c}, 1, ONE_OUTPUT}, 5));
  EXPECT_TRUE(level(0).empty());
  ASSERT_EQ(level(1).size(), 1u);
  EXPECT_EQ(all(5), before);
  // a:1 lies below the newest version below the threshold (a:2) and is gone.
  auto out = segments(1).front().range({}, {});
  EXPECT_EQ(testing::drain_items(out), (Strings{"a:5", "a:2", "b:6", "b:3", "c:7", "d:4", "e:1"}));
  for (auto id : {a, b, c}) EXPECT_FALSE(exists(id));
  EXPECT_TRUE(no_hidden_segments());
  auto reopened = *config::Config::create(dir.path()).open();
  auto it = reopened.create_internal_range({}, {}, MAX_SEQNO);
  EXPECT_EQ(testing::drain_items(it), (Strings{"a:5", "c:7", "d:4", "e:1"}));
}

TEST_F(WorkerTest, LastLevelMergeOfTombstonesLeavesNothing) {
  auto a = segment(1, {entry("a", 5, TOMB), entry("b", 6, WEAK)});
  auto b = segment(2, {entry("a", 2), entry("b", 3)});
  ASSERT_TRUE(run(Merge{{a, b}, 2, ONE_OUTPUT}, 10));
  EXPECT_TRUE(level(1).empty());
  EXPECT_TRUE(level(2).empty());
  EXPECT_EQ(file_count(), 0u);
}

// A tombstone merged into the last level stays while anything it shadows can survive.
TEST_F(WorkerTest, LastLevelTombstoneStaysWhileItShadowsSomething) {
  auto tomb = segment(1, {entry("k", 8, TOMB), entry("m", 8, TOMB), entry("n", 20, TOMB),
                          entry("p", 8, TOMB), entry("z", 8, TOMB)});
  auto dest = segment(2, {entry("k", 3), entry("l", 3)});  // outside the merge
  segment(0, {entry("m", 2), entry("mm", 2)});             // an older version above, oddly placed
  t.append_entry(entry("p", 1));                           // an older version still in a memtable
  auto before = all(21);
  ASSERT_TRUE(run(Merge{{tomb}, 2, ONE_OUTPUT}, 10));
  EXPECT_EQ(all(21), before);
  Strings kept;
  for (const auto& s : segments(2)) {
    if (s.id() == dest) continue;
    auto r = s.range({}, {});
    kept = testing::drain_items(r);
  }
  // z:8 shadows nothing and goes; n:20 lies above the threshold.
  EXPECT_EQ(kept, (Strings{"k:8", "m:8", "n:20", "p:8"}));
}

TEST_F(WorkerTest, OutputsSplitAtKeyBoundariesOnceTheyReachTheTarget) {
  std::vector<InternalValue> entries;
  std::string value(200, 'v');
  for (int i = 0; i < 15000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%06d", i);
    for (SeqNo s : {SeqNo{2}, SeqNo{1}}) {
      entries.push_back(InternalValue::from_components(key, value, s, ValueType::Value));
    }
  }
  auto in = segment(0, entries);
  constexpr std::uint64_t TARGET = 1 << 20;
  ASSERT_TRUE(run(Merge{{in}, 1, TARGET}));
  const auto& out = segments(1);
  ASSERT_GE(out.size(), 5u);
  EXPECT_TRUE(t.inner()->snapshot_of_levels()[1]->is_disjoint);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    EXPECT_GE(out[i].metadata().file_size, TARGET);
    EXPECT_LT(out[i].metadata().file_size, TARGET + 2 * 4096);
  }
  EXPECT_EQ(all().size(), 15000u);

  auto single = segment(0, {entry("x", 3)});
  ASSERT_TRUE(run(Merge{make_ids(level(1)), 2, ONE_OUTPUT}));
  EXPECT_EQ(level(2).size(), 1u);
  EXPECT_EQ(level(0), Ids{single});
}

// A merge into the next level of disjoint inputs with one version per key, overlapping nothing
// there, would copy them as they are: they are moved instead. Anything that a merge would
// change keeps the rewrite.
TEST_F(WorkerTest, MergeThatOnlyCopiesMoves) {
  auto a = segment(0, {entry("a", 1), entry("b", 2)});
  auto b = segment(0, {entry("c", 3)});
  auto far = segment(1, {entry("x", 4)});
  ASSERT_TRUE(run(Merge{{a, b}, 1, ONE_OUTPUT}));
  EXPECT_EQ(level(1), (Ids{a, b, far}));  // the same segments, not rewritten
  EXPECT_TRUE(exists(a) && exists(b));

  struct Case {
    const char* what;
    std::vector<InternalValue> first, second;
    std::uint8_t from;
    bool below = false;  // a segment holding "x" in the destination
  };
  const std::vector<Case> rewritten{
      {"overlapping inputs", {entry("a", 1), entry("c", 2)}, {entry("b", 3)}, 0},
      {"two versions of a key", {entry("a", 1), entry("a", 2)}, {entry("b", 3)}, 0},
      {"tombstone into the last level", {entry("a", 1, TOMB)}, {entry("b", 3)}, 1},
      {"overlap in the destination", {entry("w", 1), entry("y", 1)}, {entry("z", 3)}, 0, true},
  };
  for (const auto& c : rewritten) {
    auto x = segment(c.from, c.first);
    auto y = segment(c.from, c.second);
    if (c.below) segment(static_cast<std::uint8_t>(c.from + 1), {entry("x", 9)});
    ASSERT_TRUE(run(Merge{make_ids({x, y}), static_cast<std::uint8_t>(c.from + 1), ONE_OUTPUT}));
    EXPECT_FALSE(exists(x) || exists(y)) << c.what;
  }
}

TEST_F(WorkerTest, BloomFiltersOfOutputsFollowTheirLevel) {
  struct Case {
    std::int8_t bits;
    std::uint8_t level;
    std::optional<bloom::BloomFilter> want;
  };
  const std::vector<Case> cases{
      {10, 0, bloom::BloomFilter::with_fp_rate(100, 0.0001f)},
      {10, 1, bloom::BloomFilter::with_fp_rate(100, 0.001f)},
      {10, 2, bloom::BloomFilter::with_bpk(100, 10)},
      {-1, 0, std::nullopt},
      {-1, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    testkit::TempDir d;
    auto tree = *config::Config::create(d.path()).level_count(4).bloom_bits_per_key(c.bits).open();
    std::vector<InternalValue> entries;
    for (int i = 0; i < 100; ++i) entries.push_back(entry("k" + std::to_string(i), 1));
    entries.push_back(entry("k0", 0));  // two versions of a key: a merge that cannot just move
    auto id = segment(0, entries, &tree);
    ASSERT_TRUE(tree.compact(std::make_shared<Fixed>(Merge{{id}, c.level, ONE_OUTPUT}), 0));
    const auto& bloom = tree.inner()->snapshot_of_levels()[c.level]->segments.at(0).inner()->bloom;
    ASSERT_EQ(bloom.has_value(), c.want.has_value()) << int(c.bits) << " " << int(c.level);
    if (!bloom) continue;
    EXPECT_EQ(bloom->bit_count(), c.want->bit_count());
    EXPECT_EQ(bloom->probe_count(), c.want->probe_count());
  }
}

// Every value the setter takes: a merge below level 1 sizes its outputs' filters by bits per key,
// and the tree reads them back, at once and when it is opened again.
TEST_F(WorkerTest, EveryBitsPerKeyTheSetterTakesMergesAndReopens) {
  std::vector<InternalValue> entries;
  for (int i = 0; i < 100; ++i) entries.push_back(entry("k" + std::to_string(i), 1));
  entries.push_back(entry("k0", 0));  // two versions of a key: a merge that cannot just move
  for (int bits = -1; bits <= 127; ++bits) {
    SCOPED_TRACE(bits);
    testkit::TempDir d;
    auto open = [&] {
      return config::Config::create(d.path())
          .level_count(4)
          .bloom_bits_per_key(static_cast<std::int8_t>(bits))
          .open();
    };
    {
      auto tree = open();
      ASSERT_TRUE(tree);
      const auto id = segment(0, entries, &*tree);
      auto merged = tree->compact(std::make_shared<Fixed>(Merge{{id}, 2, ONE_OUTPUT}), 0);
      ASSERT_TRUE(merged) << merged.error().to_string();
      ASSERT_EQ(tree->inner()->snapshot_of_levels()[2]->segments.size(), 1u);
    }
    auto tree = open();
    ASSERT_TRUE(tree) << tree.error().to_string();
    for (int i = 0; i < 100; ++i) {
      auto got = tree->get_visible_entry("k" + std::to_string(i), MAX_SEQNO);
      ASSERT_TRUE(got && *got) << i;
    }
  }
}

TEST_F(WorkerTest, StoppedMergeLeavesTheLevelsAsTheyWere) {
  auto a = segment(0, {entry("a", 1), entry("b", 1)});
  auto b = segment(0, {entry("b", 2), entry("c", 2)});
  auto stop = std::make_shared<std::atomic<bool>>(true);
  const auto& in = *t.inner();
  Options o{in.id(),
            in.segment_id_counter(),
            in.config(),
            t.inner(),
            std::make_shared<Fixed>(Merge{{a, b}, 1, ONE_OUTPUT}),
            stop,
            0};
  ASSERT_TRUE(do_compaction(o));
  EXPECT_EQ(level(0), (Ids{a, b}));
  EXPECT_TRUE(level(1).empty());
  EXPECT_TRUE(no_hidden_segments());
  EXPECT_EQ(file_count(), 2u);  // the partial output is gone
}

// A compaction holds the tree's state, not a tree handle: when the last handle goes, the stop
// signal tells a running merge to give up.
TEST_F(WorkerTest, LastTreeHandleSetsTheStopSignal) {
  testkit::TempDir d;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<tree::inner::TreeInner> state;
  {
    auto tree = *config::Config::create(d.path()).open();
    stop = tree.inner()->stop_signal();
    state = tree.inner();
    { tree::Tree copy = tree; }
    EXPECT_FALSE(stop->load());
  }
  EXPECT_TRUE(stop->load());
}

TEST_F(WorkerTest, FailedMergeShowsItsInputsAgain) {
  auto a = segment(0, {entry("a", 1), entry("b", 1)});
  auto b = segment(0, {entry("b", 2)});
  using Op = FaultyFileSystem::Op;
  for (auto op : {Op::Write, Op::Rename, Op::Sync}) {
    // The new levels file cannot be written or put in place, or an output cannot be synced.
    faulty->fail = [&](Op o, const std::filesystem::path& p) {
      if (o != op) return false;
      if (op == Op::Sync) return p.parent_path() == t.segments_folder();
      return op == Op::Rename ? p.filename() == "levels"
                              : p.filename().string().starts_with(".tmp");
    };
    auto r = run(Merge{{a, b}, 1, ONE_OUTPUT});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Error::Kind::Io);
    EXPECT_EQ(level(0), (Ids{a, b}));
    EXPECT_TRUE(no_hidden_segments());
    EXPECT_EQ(file_count(), 2u);
  }
  faulty->fail = [](auto, const auto&) { return false; };
  ASSERT_TRUE(run(Merge{{a, b}, 1, ONE_OUTPUT}));
  EXPECT_EQ(all(), (Strings{"a:1", "b:2"}));
}

// A swap whose write of the levels file failed after its rename took place may have put the output
// on disk in place of the inputs: all of them stay, and the tree compacts no more. Reopened, it
// reads whichever list the file holds and finds every segment that list names.
TEST(WorkerUnsettled, ASwapThatMayHaveReachedTheDiskDeletesNothing) {
  for (const auto& c : testing::unsettling_failures()) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    auto faulty = std::make_shared<FaultyFileSystem>();
    auto files = [&] {
      auto it = std::filesystem::directory_iterator(dir.path() / "segments");
      return static_cast<std::size_t>(std::distance(it, {}));
    };
    auto contents = [](const tree::Tree& t) {
      auto it = t.create_internal_range({}, {}, MAX_SEQNO);
      return testing::drain_items(it);
    };
    {
      auto t = *config::Config::create(dir.path()).level_count(3).file_system(faulty).open();
      // Overlapping inputs: merged, not moved.
      std::vector<std::uint64_t> inputs;
      for (const auto& entries : {std::vector{entry("a", 1), entry("b", 1)}, {entry("b", 2)}}) {
        auto s = testing::tree_segment(t, entries);
        testing::add_to_level(t, {s}, 0);
        inputs.push_back(s.id());
      }
      c.arm(*faulty, dir.path());
      auto strategy = std::make_shared<Fixed>(Merge{{inputs[0], inputs[1]}, 1, ONE_OUTPUT});
      ASSERT_FALSE(t.compact(strategy, 0));
      faulty->heal();
      EXPECT_EQ(files(), 3u);
      ASSERT_TRUE(t.unsettled_levels());
      // Nothing changes any more, a drop least of all.
      EXPECT_FALSE(t.compact(std::make_shared<Fixed>(Drop{{inputs[0]}}), 0));
      EXPECT_EQ(t.inner()->snapshot_of_levels()[0]->len(), 2u);
      EXPECT_EQ(contents(t), (Strings{"a:1", "b:2"}));
    }
    EXPECT_EQ(files(), 3u);
    auto t = *config::Config::create(dir.path()).open();
    EXPECT_EQ(contents(t), (Strings{"a:1", "b:2"}));
    EXPECT_EQ(t.inner()->snapshot_of_levels()[c.replaced ? 1 : 0]->len(), c.replaced ? 1u : 2u);
    EXPECT_EQ(files(), c.replaced ? 1u : 2u);
  }
}

}  // namespace
}  // namespace sedgeline::compaction::worker
