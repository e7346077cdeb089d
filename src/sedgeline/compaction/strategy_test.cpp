// Strategies on levels of metadata-only segments: no file is read or written but the levels file.
#include <gtest/gtest.h>

#include "sedgeline/compaction/fifo.h"
#include "sedgeline/compaction/leveled.h"
#include "sedgeline/compaction/maintenance.h"
#include "sedgeline/compaction/tiered.h"
#include "sedgeline/testing.h"
#include "testkit/files.h"

namespace sedgeline::compaction {
namespace {

using segment::Segment;
constexpr std::uint64_t MIB = 1 << 20;

std::string show(const Choice& c) {
  auto ids = [](const SegmentIds& v) {
    std::string out = "[";
    for (auto id : v) out += (out.size() > 1 ? "," : "") + std::to_string(id);
    return out + "]";
  };
  auto target = [](std::uint64_t t) {
    return t == ONE_OUTPUT ? std::string("one") : std::to_string(t);
  };
  if (std::holds_alternative<DoNothing>(c)) return "DoNothing";
  if (auto* m = std::get_if<Move>(&c))
    return "Move" + ids(m->segment_ids) + " to " + std::to_string(m->dest_level);
  if (auto* m = std::get_if<Merge>(&c)) {
    return "Merge" + ids(m->segment_ids) + " to " + std::to_string(m->dest_level) + " of " +
           target(m->target_size);
  }
  return "Drop" + ids(std::get<Drop>(c).segment_ids);
}

struct Seg {
  std::uint64_t id;
  std::string min, max;
  std::uint64_t size;
  SeqNo highest;  // also the age order in level 0
  double age_seconds = 0;
};

class StrategyTest : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  config::Config config = config::Config::create(dir.path());

  static Segment meta(const Seg& s) {
    auto in = std::make_shared<segment::inner::Inner>();
    in->metadata.id = s.id;
    in->metadata.key_range = {testing::s(s.min), testing::s(s.max)};
    in->metadata.file_size = s.size;
    in->metadata.seqnos = {s.highest, s.highest};
    auto now = static_cast<__int128>(segment::meta::now_micros());
    in->metadata.created_at =
        static_cast<unsigned __int128>(now - static_cast<__int128>(s.age_seconds * 1e6));
    return Segment(std::move(in));
  }

  // Levels 0 to n − 1 holding the segments given per level; ids in `hidden` belong to a merge.
  level_manifest::LevelManifest levels(std::vector<std::vector<Seg>> per_level,
                                       std::vector<std::uint64_t> hidden = {}, std::uint8_t n = 7) {
    auto m = *level_manifest::LevelManifest::create_new(fsio::os(), n, dir.path() / "levels");
    for (std::size_t i = 0; i < per_level.size(); ++i) {
      std::vector<Segment> segs;
      for (const auto& s : per_level[i]) segs.push_back(meta(s));
      EXPECT_TRUE(m.atomic_swap(std::move(segs), static_cast<std::uint8_t>(i), {}));
    }
    m.hide_segments(hidden);
    return m;
  }
  std::string choose(const CompactionStrategy& s, const level_manifest::LevelManifest& m) {
    return show(s.choose(m, config));
  }
};

// `count` overlapping level-0 segments (ids from `first`, oldest first) of `size` bytes each.
std::vector<Seg> overlapping(std::uint64_t first, std::size_t count, std::uint64_t size) {
  std::vector<Seg> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({first + i, "a", "z", size, first + i});
  return out;
}

// `count` disjoint segments of `size` bytes each, ids from `first`.
std::vector<Seg> disjoint(std::uint64_t first, std::size_t count, std::uint64_t size,
                          char from = 'a') {
  std::vector<Seg> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string key = std::string(1, from) + std::to_string(1000 + i);
    out.push_back({first + i, key, key + "z", size, first + i});
  }
  return out;
}

TEST_F(StrategyTest, LeveledExaminesDeeperLevelsAgainstTheirTargets) {
  leveled::Strategy s(64 * MIB, 4, 8);
  const std::uint64_t GIB = 1024 * MIB;
  // Level 2 holds at most 64 MiB × 8² = 4 GiB.
  EXPECT_EQ(choose(s, levels({{}, {}, {{1, "a", "b", 4 * GIB, 1}}})), "DoNothing");
  EXPECT_EQ(choose(s, levels({{}, {}, {{1, "a", "b", 4 * GIB + 1, 1}}})), "Move[1] to 3");
  // The last level is never a source.
  EXPECT_EQ(choose(s, levels({{}, {}, {}, {}, {}, {}, {{1, "a", "b", 1 << 30, 1}}})), "DoNothing");
  // A busy level is neither a source nor a destination.
  auto big = [&](std::uint64_t id, char k) {
    return Seg{id, std::string(1, k), std::string(1, k), 600 * GIB, id};
  };
  EXPECT_EQ(choose(s, levels({{}, {}, {big(1, 'a')}, {big(2, 'b')}})), "Move[2] to 4");
  EXPECT_EQ(choose(s, levels({{}, {}, {big(1, 'a')}, {big(2, 'b'), {3, "x", "y", 1, 3}}}, {3})),
            "DoNothing");
}

TEST_F(StrategyTest, LeveledChoosesTheCheapestRun) {
  // Overshoot 10 over segments of 5, 20 and 30 bytes overlapping nothing below: the 20 moves.
  leveled::Strategy s(45, 4, 1);
  EXPECT_EQ(
      choose(
          s,
          levels({{}, {}, {}, {{1, "a", "b", 5, 1}, {2, "c", "d", 20, 2}, {3, "e", "f", 30, 3}}})),
      "Move[2] to 4");
  // Level 1 goes into level 2 by a merge even when nothing there overlaps.
  EXPECT_EQ(
      choose(s, levels({{}, {{1, "a", "b", 5, 1}, {2, "c", "d", 20, 2}, {3, "e", "f", 30, 3}}})),
      "Merge[2] to 2 of 45");
  // The run takes what it overlaps below and what of its own level overlaps that.
  leveled::Strategy t(15, 4, 1);
  EXPECT_EQ(
      choose(
          t,
          levels(
              {{}, {}, {}, {{1, "a", "c", 10, 1}, {2, "d", "f", 10, 2}}, {{3, "b", "e", 5, 3}}})),
      "Merge[1,2,3] to 4 of 15");
}

TEST_F(StrategyTest, LeveledLevelZero) {
  leveled::Strategy s(64 * MIB, 4, 8);
  EXPECT_EQ(choose(s, levels({overlapping(1, 3, MIB)})), "DoNothing");
  EXPECT_EQ(choose(s, levels({overlapping(1, 4, MIB)})), "Merge[1,2,3,4] to 0 of 67108864");
  EXPECT_EQ(choose(s, levels({overlapping(1, 4, MIB)}, {2})), "DoNothing");  // busy

  // A wholly disjoint tree: level 0 merges within itself only at 32 segments, with the 1.1
  // target.
  EXPECT_EQ(choose(s, levels({disjoint(1, 31, MIB)})), "DoNothing");
  EXPECT_EQ(show(s.choose(levels({disjoint(1, 32, MIB)}), config)),
            show(Merge{make_ids([] {
                         std::vector<std::uint64_t> v;
                         for (std::uint64_t i = 1; i <= 32; ++i) v.push_back(i);
                         return v;
                       }()),
                       0, 73819752}));
  EXPECT_EQ(choose(s, levels({disjoint(1, 4, 16 * MIB)})), "Merge[1,2,3,4] to 1 of 73819752");

  // Level 0 at its target size on a tree that is not wholly disjoint.
  std::vector<Seg> l1{{10, "x", "y", 1, 10}, {11, "x", "z", 1, 11}};
  auto l0 = disjoint(1, 4, 16 * MIB);
  EXPECT_EQ(choose(s, levels({l0, l1})), "Move[1,2,3,4] to 1");
  l1.push_back({12, "a1000", "a1000", 1, 12});
  EXPECT_EQ(choose(s, levels({l0, l1})), "Merge[1,2,3,4,12] to 1 of 67108864");
  EXPECT_EQ(choose(s, levels({l0, l1}, {10})), "DoNothing");
  EXPECT_EQ(choose(s, levels({overlapping(1, 4, 16 * MIB), l1})),
            "Merge[1,2,3,4,10,11,12] to 1 of 67108864");
  EXPECT_EQ(choose(s, levels({overlapping(1, 4, 32 * MIB)}, {}, 1)), "DoNothing");
}

TEST_F(StrategyTest, TieredMergesTheOldestSegmentsOfAFullLevel) {
  tiered::Strategy s(64 * MIB, 4);
  // Level 0 is full at 256 MiB; at most 4 segments go, oldest first, until they make it up.
  EXPECT_EQ(choose(s, levels({overlapping(1, 5, 50 * MIB)})), "DoNothing");
  EXPECT_EQ(choose(s, levels({overlapping(1, 6, 50 * MIB)})), "Merge[1,2,3,4] to 1 of one");
  EXPECT_EQ(choose(s, levels({overlapping(1, 3, 100 * MIB)})), "Merge[1,2,3] to 1 of one");
  // Level 1 at 1 GiB; deeper levels first.
  EXPECT_EQ(choose(s, levels({overlapping(1, 6, 50 * MIB), overlapping(10, 4, 256 * MIB)})),
            "Merge[10,11,12,13] to 2 of one");
  // Busy levels are passed over, as source and as destination.
  EXPECT_EQ(choose(s, levels({overlapping(1, 6, 50 * MIB), overlapping(10, 4, 256 * MIB)}, {13})),
            "DoNothing");
  EXPECT_EQ(choose(s, levels({overlapping(1, 6, 50 * MIB)}, {1})), "DoNothing");
  // Otherwise level 0 is kept in shape.
  EXPECT_EQ(choose(s, levels({overlapping(1, 21, 1)})), "Merge[1,2] to 0 of one");
}

TEST_F(StrategyTest, FifoDropsTheOldestSegments) {
  fifo::Strategy s(100, std::nullopt);
  std::vector<Seg> l0{
      {1, "a", "z", 20, 1}, {2, "a", "z", 20, 2}, {3, "a", "z", 50, 3}, {4, "a", "z", 40, 4}};
  EXPECT_EQ(choose(s, levels({l0})), "Drop[1,2]");
  // Every level and hidden segments count toward the size; the walk stops at a hidden one.
  EXPECT_EQ(choose(s, levels({{l0[2], l0[3]}, {{5, "a", "b", 40, 0}}})), "Drop[3]");
  EXPECT_EQ(choose(s, levels({l0}, {1})), "DoNothing");
  EXPECT_EQ(choose(s, levels({l0}, {2})), "Drop[1]");
  // Within the limit nothing goes; an overlapping level 0 is kept in shape.
  fifo::Strategy roomy(1000, std::nullopt);
  EXPECT_EQ(choose(roomy, levels({l0})), "DoNothing");
  auto many = overlapping(1, 21, 10);
  many[5].size = 1;
  many[6].size = 2;
  EXPECT_EQ(choose(roomy, levels({many})), "Merge[6,7] to 0 of one");
  EXPECT_EQ(choose(roomy, levels({disjoint(1, 21, 10)})), "DoNothing");
}

TEST_F(StrategyTest, FifoDropsByAgeWithATimeToLive) {
  std::vector<Seg> l0{{1, "a", "z", 1, 1, 61.5}, {2, "a", "z", 1, 2, 59.5}, {3, "a", "z", 1, 3}};
  EXPECT_EQ(choose(fifo::Strategy(1000, 60), levels({l0})), "Drop[1]");
  EXPECT_EQ(choose(fifo::Strategy(1000, 0), levels({l0})), "DoNothing");
  EXPECT_EQ(choose(fifo::Strategy(1000, std::nullopt), levels({l0})), "DoNothing");
  EXPECT_EQ(choose(fifo::Strategy(1000, 60), levels({l0}, {1})), "DoNothing");
  l0[2].age_seconds = -30;  // created in the future
  EXPECT_EQ(choose(fifo::Strategy(1000, 1), levels({l0})), "Drop[1,2]");
}

TEST_F(StrategyTest, MaintenanceMergesTheSmallestRunBackToTwentySegments) {
  maintenance::Strategy s;
  EXPECT_EQ(choose(s, levels({overlapping(1, 20, 10)})), "DoNothing");
  auto l0 = overlapping(1, 25, 10);
  for (std::size_t i = 10; i < 16; ++i) l0[i].size = 1;
  EXPECT_EQ(choose(s, levels({l0})), "Merge[11,12,13,14,15,16] to 0 of one");
  // A window never contains or straddles a hidden segment.
  EXPECT_EQ(choose(s, levels({l0}, {14})), "Merge[9,10,11,12,13] to 0 of one");
  EXPECT_EQ(choose(s, levels({overlapping(1, 30, 10)}, {5, 10, 15, 20, 25})), "DoNothing");
}

}  // namespace
}  // namespace sedgeline::compaction
