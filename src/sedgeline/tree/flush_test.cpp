#include <gtest/gtest.h>

#include <random>

#include "sedgeline/test_stages.h"
#include "sedgeline/tree/tree.h"
#include "testkit/files.h"

namespace sedgeline::tree {
namespace {

using testing::entry;
using testing::FaultyFileSystem;
using Strings = std::vector<std::string>;

class FlushTest : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::shared_ptr<FaultyFileSystem> faulty = std::make_shared<FaultyFileSystem>();
  Tree t = *config::Config::create(dir.path()).file_system(faulty).open();

  // Seals a memtable holding the entries.
  std::pair<std::uint64_t, std::shared_ptr<memtable::Memtable>> seal(
      const std::vector<InternalValue>& entries) {
    for (const auto& e : entries) t.append_entry(e);
    return *t.rotate_memtable();
  }
  std::vector<std::uint64_t> sealed_ids() const {
    std::vector<std::uint64_t> ids;
    for (auto id : t.inner()->sealed_memtable_ids()) ids.push_back(id);
    return ids;
  }
  std::vector<std::uint64_t> level0_ids() const {
    std::vector<std::uint64_t> ids;
    for (const auto& s : t.inner()->snapshot_of_levels()[0]->segments) ids.push_back(s.id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::filesystem::path file(std::uint64_t id) const {
    return t.segments_folder() / std::to_string(id);
  }
};

Strings contents(const segment::Segment& s) {
  auto r = s.range(Bound<brindle::Slice>::unbounded(), Bound<brindle::Slice>::unbounded());
  return testing::drain_items(r);
}

TEST_F(FlushTest, DropsTheVersionsNoSnapshotAboveTheThresholdReads) {
  struct Case {
    SeqNo threshold;
    Strings expected;
  };
  for (const auto& c :
       std::vector<Case>{{6, {"k:9", "k:5"}}, {0, {"k:9", "k:5", "k:3"}}, {10, {"k:9"}}}) {
    auto [id, m] = seal({entry("k", 9), entry("k", 5), entry("k", 3)});
    auto seg = t.flush_memtable(id, *m, c.threshold);
    ASSERT_TRUE(seg && *seg);
    EXPECT_EQ((*seg)->id(), id);
    EXPECT_EQ(contents(**seg), c.expected) << c.threshold;
  }
}

// A weak tombstone cancelling its value leaves nothing to write: no segment and no file, and
// registering the flushed id still retires the memtable.
TEST_F(FlushTest, FlushWithoutSegmentStillRetiresItsMemtable) {
  auto [keep, kept] = seal({entry("x", 1)});
  auto [id, m] = seal({entry("k", 9, ValueType::WeakTombstone), entry("k", 5)});
  auto seg = t.flush_memtable(id, *m, 10);
  ASSERT_TRUE(seg);
  EXPECT_FALSE(*seg);
  EXPECT_FALSE(std::filesystem::exists(file(id)));
  std::uint64_t ids[] = {id};
  ASSERT_TRUE(t.register_segments({}, ids));
  EXPECT_EQ(sealed_ids(), (std::vector<std::uint64_t>{keep}));
  EXPECT_TRUE(level0_ids().empty());
}

TEST_F(FlushTest, BloomFilterOfAFlushFollowsOnlyWhetherFiltersAreWanted) {
  for (std::int8_t bits : {-1, 0, 10}) {
    testkit::TempDir d;
    Tree tree = *config::Config::create(d.path()).bloom_bits_per_key(bits).open();
    for (int i = 0; i < 100; ++i) tree.append_entry(entry("k" + std::to_string(i), 1));
    auto [id, m] = *tree.rotate_memtable();
    auto seg = tree.flush_memtable(id, *m, 0);
    ASSERT_TRUE(seg && *seg);
    const auto& bloom = (*seg)->inner()->bloom;
    if (bits < 0) {
      EXPECT_FALSE(bloom);
      continue;
    }
    ASSERT_TRUE(bloom) << int(bits);
    auto want = bloom::BloomFilter::with_fp_rate(100, 0.0001f);
    EXPECT_EQ(bloom->bit_count(), want.bit_count());
    EXPECT_EQ(bloom->probe_count(), want.probe_count());
  }
}

TEST_F(FlushTest, RegistrationMovesSegmentsIntoLevelZeroAndRetiresTheirMemtables) {
  auto [a, ma] = seal({entry("a", 1)});
  auto [b, mb] = seal({entry("b", 2)});
  auto [c, mc] = seal({entry("c", 3)});
  auto [d, md] = seal({entry("d", 4)});
  auto sb = **t.flush_memtable(b, *mb, 0);
  auto sc = **t.flush_memtable(c, *mc, 0);
  std::uint64_t flushed[] = {b, c};
  ASSERT_TRUE(t.register_segments({sb, sc}, flushed));
  EXPECT_EQ(sealed_ids(), (std::vector<std::uint64_t>{a, d}));
  EXPECT_EQ(level0_ids(), (std::vector<std::uint64_t>{b, c}));
  // The segment ids alone retire their memtables as well.
  auto sa = **t.flush_memtable(a, *ma, 0);
  ASSERT_TRUE(t.register_segments({sa}, {}));
  EXPECT_EQ(sealed_ids(), (std::vector<std::uint64_t>{d}));

  // Registering nothing rewrites the levels file and changes nothing else.
  auto levels = t.config().path() / "levels";
  std::filesystem::remove(levels);
  ASSERT_TRUE(t.register_segments({}, {}));
  EXPECT_TRUE(std::filesystem::exists(levels));
  EXPECT_EQ(level0_ids(), (std::vector<std::uint64_t>{a, b, c}));

  auto reopened = *config::Config::create(dir.path()).open();
  auto it = reopened.create_internal_range({}, {}, MAX_SEQNO);
  EXPECT_EQ(testing::drain_items(it), (Strings{"a:1", "b:2", "c:3"}));
}

TEST_F(FlushTest, FailuresLeaveTheTreeAsItWas) {
  auto [id, m] = seal({entry("a", 1), entry("b", 2)});
  {
    // A write of the segment fails: the error comes back and no file is left.
    faulty->fail = [&](FaultyFileSystem::Op op, const std::filesystem::path& p) {
      return op == FaultyFileSystem::Op::Sync && p == file(id);
    };
    auto seg = t.flush_memtable(id, *m, 0);
    ASSERT_FALSE(seg);
    EXPECT_EQ(seg.error().kind(), error::Error::Kind::Io);
  }
  EXPECT_FALSE(std::filesystem::exists(file(id)));
  EXPECT_EQ(sealed_ids(), (std::vector<std::uint64_t>{id}));

  faulty->fail = [](auto, const auto&) { return false; };
  auto seg = **t.flush_memtable(id, *m, 0);
  std::uint64_t ids[] = {id};
  for (auto failing : {FaultyFileSystem::Op::Write, FaultyFileSystem::Op::Rename}) {
    // The new levels file cannot be written, or put in place: level 0 and the sealed memtables
    // stay as they were.
    faulty->fail = [&](FaultyFileSystem::Op op, const std::filesystem::path& p) {
      return op == failing &&
             (op == FaultyFileSystem::Op::Rename ? p.filename() == "levels"
                                                 : p.filename().string().starts_with(".tmp"));
    };
    ASSERT_FALSE(t.register_segments({seg}, ids));
    faulty->fail = [](auto, const auto&) { return false; };
    EXPECT_EQ(sealed_ids(), (std::vector<std::uint64_t>{id}));
    EXPECT_TRUE(level0_ids().empty());
    EXPECT_FALSE(t.unsettled_levels());
    // No list names the file the failed registration left: a flush tried again writes it afresh.
    seg = **t.flush_memtable(id, *m, 0);
    EXPECT_EQ(seg.id(), id);
  }
  ASSERT_TRUE(t.register_segments({seg}, ids));
  EXPECT_EQ(level0_ids(), (std::vector<std::uint64_t>{id}));
  EXPECT_TRUE(sealed_ids().empty());
}

// A registration whose write of the levels file failed after its rename took place may have
// listed the segment on disk: its file is never written over (a flush tried again gives up, as does
// every later change of the levels), and the tree reopens on whichever list the file holds.
TEST(FlushUnsettled, ARegistrationThatMayHaveListedTheSegmentKeepsItsFile) {
  for (const auto& c : testing::unsettling_failures()) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    auto faulty = std::make_shared<FaultyFileSystem>();
    std::string kept;
    std::uint64_t id = 0;
    {
      Tree t = *config::Config::create(dir.path()).file_system(faulty).open();
      t.append_entry(entry("a", 1));
      auto sealed = *t.rotate_memtable();
      id = sealed.first;
      auto seg = **t.flush_memtable(id, *sealed.second, 0);
      const auto file = t.segments_folder() / std::to_string(id);
      kept = testkit::read_all(file);
      c.arm(*faulty, dir.path());
      std::uint64_t ids[] = {id};
      auto r = t.register_segments({seg}, ids);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find("left it holding the old list or the new one"),
                std::string::npos)
          << r.error().to_string();
      faulty->heal();
      ASSERT_TRUE(t.unsettled_levels());
      EXPECT_FALSE(t.register_segments({seg}, ids));
      EXPECT_FALSE(t.flush_memtable(id, *sealed.second, 0));
      EXPECT_EQ(testkit::read_all(file), kept);
      EXPECT_EQ(t.inner()->sealed_memtable_ids(), (std::vector<std::uint64_t>{id}));
    }
    Tree t = *config::Config::create(dir.path()).open();
    std::vector<std::uint64_t> level0;
    for (const auto& s : t.inner()->snapshot_of_levels()[0]->segments) level0.push_back(s.id());
    EXPECT_EQ(level0, c.replaced ? std::vector<std::uint64_t>{id} : std::vector<std::uint64_t>{});
    EXPECT_EQ(std::filesystem::exists(t.segments_folder() / std::to_string(id)), c.replaced);
  }
}

// A flush given a count syncs its segment in steps as it writes it, and counts every byte of the
// file, once synced.
TEST_F(FlushTest, ACountedFlushCountsItsFileAsTheDiskTakesIt) {
  std::mt19937_64 rng(7);
  std::vector<InternalValue> entries;
  for (int i = 0; i < 3000; ++i) {
    std::string v(1024, '\0');
    for (char& c : v) c = static_cast<char>(rng());
    entries.push_back(testing::value("k" + std::to_string(100000 + i), v, 1));
  }
  auto [id, m] = seal(entries);
  std::atomic<std::uint64_t> progress{7};
  const std::uint64_t syncs = faulty->count(FaultyFileSystem::Op::Sync);
  auto seg = t.flush_memtable(id, *m, 0, &progress);
  ASSERT_TRUE(seg && *seg);
  const std::uint64_t size = std::filesystem::file_size(file(id));
  EXPECT_EQ(progress.load(), 7 + size);
  EXPECT_EQ(faulty->count(FaultyFileSystem::Op::Sync) - syncs,
            size / fsio::BufferedWriter::SYNC_STEP + 1);
}

}  // namespace
}  // namespace sedgeline::tree
