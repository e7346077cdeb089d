// The write stalls and halts of a commit, with a sleeper that records each pause and changes
// the state the way the background threads would; and writers that wait, on threads of their own,
// beside writers and readers that must not wait for them.
#include <gtest/gtest.h>

#include <future>

#include "fsio/testing.h"
#include "sedgeline/testing.h"
#include "testkit/files.h"
#include "testkit/watchdog.h"
#include "tundle/partition/partition.h"
#include "tundle/test_util.h"

namespace tundle::tx::write::stall {
namespace {

using namespace std::chrono_literals;
using testing::unwrap;
using testkit::TempDir;

// Far beyond what a writer that is not held up needs: past it, a test that waits for one fails
// rather than hangs.
constexpr auto HELD_UP = 120s;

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
  Result<void> throttle() {
    return Throttle(ks.inner(), {p.inner()}).run([&](std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      on_sleep();
    });
  }
  void run() { ASSERT_TRUE(throttle()); }
  // Sealed journals that no flush will free, `mib` MiB in all.
  journal::manager::Item unfreed_journal(std::uint64_t mib) const {
    return journal::manager::Item{dir.path() / "x", mib * MIB, {{p.inner(), UINT64_MAX}}};
  }
  Result<void> commit(const partition::TransactionalPartitionHandle& to, std::string value) const {
    auto tx = ks.write_tx();
    tx.insert(to, "k", value);
    return std::move(tx).commit();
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
    // The sleeper frees them.
    if (c.sealed_mib > 0)
      f.inner().lock_journal_manager()->enqueue(f.unfreed_journal(c.sealed_mib));
    f.fill_memtable();
    f.on_sleep = [&] {
      if (f.sleeps.size() != 2 || f.sleeps.back() != 100ms) return;
      auto m = f.inner().lock_journal_manager();
      m->clear();
      m->enqueue(f.unfreed_journal(c.after_halt_mib));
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

// A halt ends as soon as the journal is poisoned, with its Poisoned error: a failure that another
// part of the database finds lasting reaches the writers that wait instead of leaving them asleep.
TEST(WriteStall, APoisonedJournalEndsEveryHalt) {
  struct Case {
    const char* halt;
    std::function<void(StallFixture&)> hold;     // what keeps the writer waiting
    std::function<void(StallFixture&)> release;  // what lets it go
    std::chrono::nanoseconds pause;
  };
  std::vector<std::uint64_t> level0;
  const Case cases[] = {
      {"journal",
       [](StallFixture& f) {
         f.inner().lock_journal_manager()->enqueue(f.unfreed_journal(200));
         f.fill_memtable();
       },
       [](StallFixture& f) { f.inner().lock_journal_manager()->clear(); }, 100ms},
      {"level 0",
       [&](StallFixture& f) {
         level0 = f.fill_level0(40, false);
         f.fill_memtable();
       },
       [&](StallFixture& f) { f.drop_segments(level0); }, 10ms},
      {"write buffer", [](StallFixture& f) { f.inner().write_buffer_size().store(11 * MIB); },
       [](StallFixture& f) { f.inner().write_buffer_size().store(0); }, 10ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.halt);
    StallFixture f;
    c.hold(f);
    f.on_sleep = [&] {
      if (f.sleeps.size() == 1) {
        f.inner().journal().poison(fsio::IoError::from_errno(EIO, "injected"));
      }
      // A halt blind to the journal would wait for ever: it fails here instead.
      if (f.sleeps.size() == 5) c.release(f);
    };
    auto r = f.throttle();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), f.inner().journal().poisoned_error().to_string());
    EXPECT_EQ(f.sleeps, Sleeps{c.pause});
  }
}

// A writer that sealed a partition whose level 0 is crowded waits for compaction, but without the
// transaction lock: a writer of another partition commits meanwhile.
TEST(WriteHalt, AWriterWaitingForItsLevel0HoldsUpNoWriterOfAnotherPartition) {
  testkit::Watchdog watchdog("a writer held up by one that waits for level 0", HELD_UP);
  StallFixture f;  // no compaction thread: level 0 stays crowded until the test drops it
  const auto q = unwrap(f.ks.open_partition("q"));
  const auto level0 = f.fill_level0(40, false);
  auto sealing =
      std::async(std::launch::async, [&] { return f.commit(f.p, std::string(2000, 'x')); });
  // It halts once it has asked for a compaction.
  while (f.inner().compaction_manager().len() == 0) std::this_thread::yield();
  EXPECT_TRUE(f.commit(q, "v"));
  EXPECT_EQ(sealing.wait_for(0s), std::future_status::timeout);
  f.drop_segments(level0);
  EXPECT_TRUE(sealing.get());
}

// With a partition's segments impossible to create, its flushes fail and the write buffer fills
// until writes halt. The writer that halts holds no lock meanwhile: reads go on, and a writer that
// must not block learns at once that writes are halted. Once the journal is poisoned (as when a
// failure is found lasting), every waiting writer ends with the Poisoned error, none acknowledged.
TEST(WriteHalt, FailingFlushesHaltWritersWithoutTheLockUntilTheJournalIsPoisoned) {
  testkit::Watchdog watchdog("writers held up or left asleep by a halt", HELD_UP);
  using Op = fsio::testing::FaultyFileSystem::Op;
  TempDir dir;
  auto files = std::make_shared<fsio::testing::FaultyFileSystem>();
  files->real_syncs = false;
  files->fail = [](Op op, const std::filesystem::path& path) {
    return op == Op::Create && path.parent_path().filename() == "segments";
  };
  auto ks = unwrap(keyspace::TransactionalKeyspace::open(testing::test_config(dir.path())
                                                             .file_system(files)
                                                             .flush_workers(1)
                                                             .max_write_buffer_size(256 * 1024)));
  tundle::partition::options::CreateOptions small;
  small.max_memtable_size = 32 * 1024;
  const auto p = unwrap(ks.open_partition("p", small));
  const std::string value(16 * 1024, 'v');
  auto commit = [&](const std::string& key) {
    auto tx = ks.write_tx();
    tx.insert(p, key, value);
    return std::move(tx).commit();
  };
  std::atomic<int> acknowledged = 0;
  auto writer = std::async(std::launch::async, [&]() -> Result<void> {
    for (;; ++acknowledged) TUNDLE_CHECK(commit("k" + std::to_string(acknowledged.load())));
  });
  while (!ks.write_halt()) std::this_thread::yield();

  EXPECT_GT(acknowledged.load(), 0);
  EXPECT_EQ(testing::get_string(ks.read_tx(), p, "k0"), value);
  EXPECT_FALSE(ks.try_write_tx().has_value()) << "began while writes were halted";
  auto waiting = std::async(std::launch::async, [&] { return commit("waiting"); });
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);

  ks.inner()->journal().poison(fsio::IoError::from_errno(EIO, "injected"));
  const std::string poisoned = ks.inner()->journal().poisoned_error().to_string();
  for (auto* ended : {&writer, &waiting}) {
    auto r = ended->get();
    EXPECT_EQ(r ? "acknowledged" : r.error().to_string(), poisoned);
  }
}

}  // namespace
}  // namespace tundle::tx::write::stall
