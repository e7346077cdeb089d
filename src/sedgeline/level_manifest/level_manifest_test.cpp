/*
 * Checks level ordering, the bytes of the levels file, recovery, hiding and failed writes, using
 * real segment files in a temporary folder. Manifests write through a file system whose fail
 * predicate selects which operations break, so a test can stop a change at a chosen step. The
 * tests then compare memory, file bytes and the unsettled state with what that step should leave
 * behind.
 */
#include "sedgeline/level_manifest/level_manifest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sedgeline/testing.h"
#include "testkit/bytes.h"
#include "testkit/files.h"

namespace sedgeline::level_manifest {
namespace {

using testing::value;
using testkit::hex;
using testkit::read_all;
using testkit::TempDir;
using testkit::write_file;

class LevelManifestTest : public ::testing::Test {
 protected:
  // The seg helper writes into this folder, so it has to exist before a test body runs.
  LevelManifestTest() { std::filesystem::create_directory(dir.path() / "segments"); }

  // A segment holding one version of each key at `seqno`.
  segment::Segment seg(std::uint64_t id, std::vector<std::string> keys, SeqNo seqno = 1) {
    std::vector<InternalValue> items;
    for (const auto& k : keys) items.push_back(value(k, "v", seqno));
    return testing::write_segment(dir.path() / "segments", id, items, 0, cache, table);
  }
  std::filesystem::path levels_path() const { return dir.path() / "levels"; }

  // Declared first and so destroyed last, after the cache and the descriptor table members.
  TempDir dir;
  std::shared_ptr<testing::FaultyFileSystem> faulty = std::make_shared<testing::FaultyFileSystem>();
  std::shared_ptr<block_cache::BlockCache> cache =
      block_cache::BlockCache::with_capacity_bytes(1 << 20);
  std::shared_ptr<descriptor_table::FileDescriptorTable> table =
      descriptor_table::FileDescriptorTable::create(64, 1);
};

// Keeps the stored order, so comparisons check sorting as well as membership.
std::vector<std::uint64_t> ids(const level::Level& l) {
  std::vector<std::uint64_t> out;
  for (const auto& s : l.segments) out.push_back(s.id());
  return out;
}

TEST_F(LevelManifestTest, NewManifestWritesSevenEmptyLevels) {
  auto m = LevelManifest::create_new(faulty, 7, levels_path());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_disjoint());
  std::string bytes = read_all(levels_path());
  // Four magic bytes, one level count byte and seven u32 counts of zero: 4 + 1 + 28 = 33.
  EXPECT_EQ(bytes.size(), 33u);
  EXPECT_EQ(hex(bytes.substr(0, 5)), "4c 53 4d 02 07");
  EXPECT_EQ(bytes.substr(5), std::string(28, '\0'));
}

TEST_F(LevelManifestTest, LevelOrderAndDisjointness) {
  level::Level l0;
  l0.insert(seg(1, {"a", "c"}, 5));
  l0.insert(seg(2, {"b", "d"}, 9));
  // [a,c] and [b,d] share b to c, so the level sorts by seqno and 9 comes before 5.
  EXPECT_FALSE(l0.is_disjoint);
  EXPECT_EQ(ids(l0), (std::vector<std::uint64_t>{2, 1}));  // newest first
  l0.insert(seg(3, {"x", "y"}, 1));
  // Without segment 2 the ranges are [a,c] and [x,y]. Both sort orders would put 1 before 3 here,
  // so it is the flag that shows the change of state.
  l0.remove(2);
  EXPECT_TRUE(l0.is_disjoint);
  EXPECT_EQ(ids(l0), (std::vector<std::uint64_t>{1, 3}));  // by lowest key
  l0.remove(42);
  EXPECT_EQ(ids(l0), (std::vector<std::uint64_t>{1, 3}));

  level::Level touching;
  touching.insert(seg(4, {"a", "b"}));
  touching.insert(seg(5, {"b", "c"}));
  // Range ends are inclusive, so the single shared key b is already an overlap.
  EXPECT_FALSE(touching.is_disjoint);
  EXPECT_EQ(touching.aggregate_key_range(), (KeyRange{testing::s("a"), testing::s("c")}));
}

TEST_F(LevelManifestTest, SwapPersistsAndRecovers) {
  auto m = LevelManifest::create_new(faulty, 3, levels_path());
  ASSERT_TRUE(m);
  std::vector<std::uint64_t> none;
  ASSERT_TRUE(m->atomic_swap({seg(1, {"a", "b"}), seg(2, {"c", "d"})}, 0, none));
  ASSERT_TRUE(m->atomic_swap({seg(3, {"e", "f"})}, 2, none));
  EXPECT_TRUE(m->is_disjoint());
  std::vector<std::uint64_t> drop = {1};
  // One swap adds segment 4 to level 1 and drops segment 1 from level 0, which leaves [c,d], [a,z]
  // and [e,f] on the three levels.
  ASSERT_TRUE(m->atomic_swap({seg(4, {"a", "z"})}, 1, drop));
  EXPECT_FALSE(m->is_disjoint());  // level 1 now spans every other level

  auto listed = LevelManifest::recover_ids(*faulty, levels_path());
  ASSERT_TRUE(listed);
  // Level order, not id order: 2 from level 0, 4 from level 1, 3 from level 2.
  EXPECT_EQ(*listed, (std::vector<std::uint64_t>{2, 4, 3}));
  // The segments come from memory, but their placement comes from the file.
  auto back = LevelManifest::recover(faulty, levels_path(), m->all_segments());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->level_count(), 3u);
  EXPECT_EQ(ids(*back->level(0)), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(ids(*back->level(1)), (std::vector<std::uint64_t>{4}));
  EXPECT_FALSE(back->is_disjoint());
}

TEST_F(LevelManifestTest, HiddenSegmentsLeaveTheResolvedView) {
  auto m = LevelManifest::create_new(faulty, 3, levels_path());
  std::vector<std::uint64_t> none;
  ASSERT_TRUE(m->atomic_swap({seg(1, {"a"}), seg(2, {"b"})}, 1, none));
  // Both segments cover just the key a, so level 0 overlaps while level 1, with a and b, does not.
  ASSERT_TRUE(m->atomic_swap({seg(3, {"a"}), seg(4, {"a"})}, 0, none));
  ASSERT_FALSE(m->level(0)->is_disjoint);
  std::vector<std::uint64_t> hide = {1, 2, 3};
  m->hide_segments(hide);
  auto view = m->resolved_view();
  EXPECT_TRUE(view[1].segments.empty());
  EXPECT_TRUE(view[1].is_disjoint);
  EXPECT_EQ(ids(view[0]), (std::vector<std::uint64_t>{4}));
  EXPECT_FALSE(view[0].is_disjoint);  // the level's flag, not recomputed
  // Hiding never touched the levels themselves, so clearing the ids brings both segments back.
  m->show_segments(hide);
  EXPECT_EQ(m->resolved_view()[1].segments.size(), 2u);
}

TEST_F(LevelManifestTest, WholeTreeFlagIgnoresEmptyLevels) {
  auto m = LevelManifest::create_new(faulty, 3, levels_path());
  std::vector<std::uint64_t> none;
  ASSERT_TRUE(m->atomic_swap({seg(1, {"a", "b"})}, 0, none));
  ASSERT_TRUE(m->atomic_swap({seg(2, {"c", "d"})}, 2, none));
  // The filled levels span [a,b] and [c,d], with the empty level 1 between them.
  EXPECT_TRUE(m->is_disjoint());
}

TEST_F(LevelManifestTest, DecodingTheLevelsFile) {
  auto decode = [](std::string bytes) { return decode_levels(bytes); };
  // The header announces three levels, but eight zero bytes hold just two u32 counts, so reading
  // the third runs out of input.
  std::string two_of_three = std::string("LSM\x02\x03", 5) + std::string(8, '\0');
  { std::ofstream(levels_path(), std::ios::binary) << two_of_three; }
  auto cut = LevelManifest::recover_ids(*faulty, levels_path());
  ASSERT_FALSE(cut);
  // The decoder reports this as a DecodeError, and read_levels unwraps it into a plain I/O error.
  ASSERT_EQ(cut.error().kind(), error::Error::Kind::Io);
  EXPECT_TRUE(cut.error().io()->is_eof());
  { std::ofstream(levels_path(), std::ios::binary) << std::string("LSM\x01\x00", 5); }
  // The fourth byte is 1 where the magic has 2, so the header is rejected before the level count
  // matters. Unlike a short read, this stays a decode error.
  EXPECT_EQ(LevelManifest::recover_ids(*faulty, levels_path()).error().to_string(),
            "Decode(InvalidHeader(\"LevelManifest\"))");
  // One level with a big-endian count of 1, then the eight-byte id 5. The four bytes after it
  // belong to no level and are ignored.
  std::string extra =
      std::string("LSM\x02\x01\0\0\0\x01", 9) + std::string(7, '\0') + "\x05" + "junk";
  auto ok = decode(extra);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (LevelIds{{5}}));
  // A count far beyond the bytes present allocates nothing and fails.
  EXPECT_FALSE(decode(std::string("LSM\x02\x01\xff\xff\xff\xff", 9)));
  // Two bytes cannot fill the four-byte magic.
  EXPECT_FALSE(decode("LS"));
}

TEST_F(LevelManifestTest, FailedSwapChangesNothing) {
  auto m = LevelManifest::create_new(faulty, 3, levels_path());
  std::vector<std::uint64_t> none;
  ASSERT_TRUE(m->atomic_swap({seg(1, {"a"})}, 0, none));
  std::string before = read_all(levels_path());
  auto seg2 = seg(2, {"b"});

  using Op = testing::FaultyFileSystem::Op;
  // Up to a rename that did not happen, the old list stays, settled: the change can be tried again.
  for (auto op : {Op::Create, Op::Write, Op::Sync, Op::Rename}) {
    faulty->fail = [&](auto o, const auto&) { return o == op; };
    // Each attempt passes a copy of seg2, so the same segment can be offered again after a
    // failure.
    auto r = m->atomic_swap({seg2}, 0, none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Error::Kind::Io);
    EXPECT_EQ(ids(*m->level(0)), (std::vector<std::uint64_t>{1}));
    // Identical bytes show that the failing step never reached the live file, even when the rename
    // itself was the step that failed.
    EXPECT_EQ(read_all(levels_path()), before);
    EXPECT_FALSE(m->unsettled());
  }
  // A folder sync that fails after the rename leaves the name unsettled, and the levels change no
  // more.
  faulty->fail = [](auto o, const auto&) { return o == Op::SyncDir; };
  // By now the rename has succeeded, so the file may already name segment 2 although memory still
  // lists just segment 1.
  ASSERT_FALSE(m->atomic_swap({seg2}, 0, none));
  EXPECT_EQ(ids(*m->level(0)), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(m->unsettled());
  faulty->fail = [](auto, const auto&) { return false; };
  // With the fault lifted the write itself could work, but the stored cause still refuses the
  // change.
  EXPECT_FALSE(m->atomic_swap({seg2}, 0, none));
  // Segment 2 was named by the list whose write failed, while 3 appears in neither that list nor
  // the levels.
  EXPECT_TRUE(m->may_be_listed(2));
  EXPECT_FALSE(m->may_be_listed(3));
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
}

}  // namespace
}  // namespace sedgeline::level_manifest
