// The write stalls and halts of a commit, with a sleeper that records each pause and changes
// the state the way the background threads would.
#include <gtest/gtest.h>

#include "sedgeline/testing.h"
#include "testkit/files.h"
#include "tundle/partition/partition.h"
#include "tundle/test_util.h"

namespace tundle::tx::write::stall {
namespace {

using namespace std::chrono_literals;
using testing::unwrap;
using testkit::TempDir;

constexpr std::uint64_t MIB = 1024 * 1024;

struct StallFixture {
  TempDir dir;
  keyspace::TransactionalKeyspace ks =
      unwrap(keyspace::TransactionalKeyspace::open(testing::test_config(dir.path())
                                                       .max_journaling_size(100 * MIB)
                                                       .max_write_buffer_size(10 * MIB)));
  tundle::partition::options::CreateOptions options = [] {
    tundle::partition::options::CreateOptions o;
    o.max_memtable_size = 1000;
    return o;
  }();
  partition::TransactionalPartitionHandle p = unwrap(ks.open_partition("p", options));
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void()> on_sleep = [] {};
  int next_key = 1000;

  const sedgeline::tree::Tree& tree() const { return p.inner().tree(); }
  tundle::keyspace::KeyspaceInner& inner() const { return *ks.inner(); }

  // `n` level-0 segments that all overlap, or that are pairwise disjoint.
  std::vector<std::uint64_t> fill_level0(std::size_t n, bool disjoint) {
    std::vector<sedgeline::segment::Segment> segs;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < n; ++i) {
      std::string lo = disjoint ? "k" + std::to_string(next_key++) : "a";
      std::string hi = disjoint ? lo + "z" : "z";
      segs.push_back(sedgeline::testing::tree_segment(
          tree(), {sedgeline::testing::value(lo, "v", 1), sedgeline::testing::value(hi, "v", 1)}));
      ids.push_back(segs.back().id());
    }
    sedgeline::testing::add_to_level(tree(), segs, 0);
    return ids;
  }
  // As a compaction that merged them away.
  void drop_segments(const std::vector<std::uint64_t>& ids) {
    ASSERT_TRUE(tree().inner()->with_levels_write(
        [&](auto& levels) { return levels.atomic_swap({}, 0, ids).has_value(); }));
  }
  // Over its limit, as a commit would leave it.
  void fill_memtable() {
    tree().insert(brindle::Slice::from("big"), brindle::Slice::from(std::string(2000, 'x')), 0);
  }
  void run() {
    run_write_stalls(p.inner(), inner(), [&](std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      on_sleep();
    });
  }
};

using Sleeps = std::vector<std::chrono::nanoseconds>;

TEST(WriteStall, Level0) {
  struct Case {
    std::size_t segments;  // in level 0 after this step
    bool disjoint;
    Sleeps sleeps;
  } cases[] = {
      {19, false, {}},    {20, false, {10us}}, {25, false, {60us}},
      {31, false, {1ms}}, {40, false, {}},     {25, true, {}},
  };
  StallFixture overlapping, disjoint;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.segments) + (c.disjoint ? " disjoint" : " overlapping"));
    StallFixture& f = c.disjoint ? disjoint : overlapping;
    f.fill_level0(c.segments - f.tree().first_level_segment_count(), c.disjoint);
    f.sleeps.clear();
    std::size_t queued = f.inner().compaction_manager().len();
    f.run();
    EXPECT_EQ(f.sleeps, c.sleeps);
    EXPECT_EQ(f.inner().compaction_manager().len() - queued, c.sleeps.empty() ? 0u : 1u);
  }
}

TEST(WriteStall, Level0HaltAfterASealWaitsForCompaction) {
  StallFixture f;
  auto ids = f.fill_level0(40, false);
  f.fill_memtable();
  f.on_sleep = [&] {
    if (f.sleeps.size() == 3) f.drop_segments(ids);
  };
  f.run();
  EXPECT_EQ(f.sleeps, (Sleeps{10ms, 10ms, 10ms}));
  EXPECT_EQ(f.inner().compaction_manager().len(), 3u);
  EXPECT_EQ(f.tree().active_memtable_size(), 0u);  // sealed
  EXPECT_EQ(f.inner().read_flush_manager()->task_count(), 1u);
}

TEST(WriteStall, JournalHaltAndStall) {
  struct Case {
    std::uint64_t sealed_mib;  // besides the journal the seal itself adds (32 MiB)
    std::uint64_t after_halt_mib;
    Sleeps sleeps;
  } cases[] = {
      {0, 0, {}},                       // 32 of 100 MiB
      {60, 0, {500ms}},                 // 92 MiB: over 90 %
      {80, 10, {100ms, 100ms}},         // 112 MiB: halts until the sleeper frees all but 10
      {80, 95, {100ms, 100ms, 500ms}},  // ... all but 95
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sealed_mib);
    StallFixture f;
    // Sealed journals that no flush will free; the sleeper frees them.
    auto never = [&](std::uint64_t mib) {
      return journal::manager::Item{f.dir.path() / "x", mib * MIB, {{f.p.inner(), UINT64_MAX}}};
    };
    if (c.sealed_mib > 0) f.inner().lock_journal_manager()->enqueue(never(c.sealed_mib));
    f.fill_memtable();
    f.on_sleep = [&] {
      if (f.sleeps.size() != 2 || f.sleeps.back() != 100ms) return;
      auto m = f.inner().lock_journal_manager();
      m->clear();
      m->enqueue(never(c.after_halt_mib));
    };
    f.run();
    EXPECT_EQ(f.sleeps, c.sleeps);
  }
}

TEST(WriteStall, WriteBufferHaltAndStall) {
  struct Case {
    std::uint64_t before;
    std::vector<std::uint64_t> while_halted;  // W after each 10 ms sleep
    Sleeps sleeps;
  } cases[] = {
      {5 * MIB, {}, {}},
      {9 * MIB, {}, {}},
      {9 * MIB + MIB / 2, {}, {100ms}},                               // above 90 %
      {10 * MIB, {}, {100ms}},                                        // at the limit: no halt
      {11 * MIB, {10 * MIB, 10 * MIB, 8 * MIB}, {10ms, 10ms, 10ms}},  // halts while equal
      {11 * MIB, {9 * MIB + MIB / 2}, {10ms, 100ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    StallFixture f;
    f.inner().write_buffer_size().store(c.before);
    f.on_sleep = [&] {
      std::size_t n = f.sleeps.size();
      if (n <= c.while_halted.size()) f.inner().write_buffer_size().store(c.while_halted[n - 1]);
    };
    f.run();
    EXPECT_EQ(f.sleeps, c.sleeps);
  }
}

}  // namespace
}  // namespace tundle::tx::write::stall
