/*
 * Drives a tree through real files in a temporary folder: creating and reopening it, refusing
 * damaged or foreign files, rotating and flushing memtables, and reading keys back. Most data
 * takes one path: inserts land in the active memtable, a rotation seals it under a segment id, and
 * a flush turns it into a file below "segments". Reads go through a snapshot, which sees only
 * entries whose seqno is below its own, so an entry written at 3 first shows at 4. The last test
 * covers the limits of the config setters.
 */
#include "sedgeline/tree/tree.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sedgeline/snapshot.h"
#include "sedgeline/testing.h"
#include "testkit/bytes.h"
#include "testkit/files.h"

namespace sedgeline::tree {
namespace {

using testing::s;
using testing::value;
using testkit::hex;
using testkit::read_all;
using testkit::TempDir;
using testkit::write_file;

class TreeTest : public ::testing::Test {
 protected:
  config::Config cfg() const { return config::Config::create(dir.path() / "tree"); }
  // Builds a new Config on the same folder for each call, so a second call in one test is a
  // reopen. It throws on failure because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  Tree open() const {
    auto t = cfg().open();
    if (!t) throw std::runtime_error(t.error().to_string());
    return *t;
  }
  std::filesystem::path path(std::string_view name) const { return dir.path() / "tree" / name; }
  TempDir dir;
};

// Keeps three outcomes apart: a read error throws, a missing or deleted key gives nullopt, and a
// found value is copied into a string so that it outlives the local result.
std::optional<std::string> get(const Tree& t, std::string_view key, SeqNo seqno) {
  auto r = snapshot::Snapshot{t, seqno}.get(key);
  if (!r) throw std::runtime_error(r.error().to_string());
  if (!*r) return std::nullopt;
  return std::string((*r)->view());
}

TEST_F(TreeTest, CreatesManifestLevelsAndSegments) {
  Tree t = open();
  EXPECT_EQ(hex(read_all(path("manifest"))), "4c 53 4d 02 00 00 07");
  EXPECT_EQ(read_all(path("levels")).size(), 33u);
  EXPECT_TRUE(std::filesystem::is_empty(path("segments")));
  EXPECT_EQ(t.first_level_segment_count(), 0u);
  EXPECT_FALSE(t.get_highest_persisted_seqno());
  EXPECT_EQ(t.inner()->snapshot_of_levels().size(), 7u);
}

TEST_F(TreeTest, StoredSettingsWinOnReopen) {
  { open(); }
  // Asks for 3 levels on a folder created with 7; the stored count must win in both the config and
  // the levels themselves.
  auto t = config::Config::create(dir.path() / "tree").level_count(3).open();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->config().level_count(), 7u);
  EXPECT_EQ(t->inner()->snapshot_of_levels().size(), 7u);
  EXPECT_NE(t->id(), open().id());  // every open takes a new tree id
}

TEST_F(TreeTest, RefusesOldFormatAndDamagedManifests) {
  { open(); }
  // The manifest is still intact here, so the refusal comes from this extra file alone. It has to
  // go again before the manifest cases below can reach their own errors.
  write_file(path("version"), "x");
  EXPECT_EQ(cfg().open().error().to_string(), "InvalidVersion(V1)");
  std::filesystem::remove(path("version"));

  struct Case {
    std::string bytes;
    std::string error;
  };
  // Each row spoils one thing: the first stops a byte short, the others change the fourth, fifth
  // or sixth byte. The explicit lengths are needed because the strings hold zero bytes, where a
  // plain literal would end. Errors are matched by prefix, as the first row gives only the start
  // of its message.
  for (const auto& c : std::vector<Case>{
           {std::string("LSM\x02\x00\x00", 6), "Decode(Io(unexpected end of file"},
           {std::string("LSM\x01\x00\x00\x07", 7), "Decode(InvalidHeader(\"Manifest\"))"},
           {std::string("LSM\x02\x02\x00\x07", 7), "Decode(InvalidTag(\"TreeType\", 2))"},
           {std::string("LSM\x02\x00\x01\x07", 7), "Decode(InvalidTag(\"TableType\", 1))"}}) {
    write_file(path("manifest"), c.bytes);
    auto r = cfg().open();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
  }
  // A complete manifest followed by one more byte still opens: what comes after the seventh byte
  // is not an error.
  write_file(path("manifest"), std::string("LSM\x02\x00\x00\x07\x09", 8));
  EXPECT_TRUE(cfg().open());
}

TEST_F(TreeTest, ReopenCleansAndChecksTheSegmentsFolder) {
  {
    Tree t = open();
    t.insert(s("a"), s("1"), 1);
    testing::flush_active(t);
  }
  // Neither name belongs to a listed segment, so the next successful open deletes both and keeps
  // the flushed segment readable.
  write_file(path("segments/tmp_1"), "x");
  write_file(path("segments/99"), "x");
  {
    Tree t = open();
    EXPECT_FALSE(std::filesystem::exists(path("segments/tmp_1")));
    EXPECT_FALSE(std::filesystem::exists(path("segments/99")));
    EXPECT_EQ(get(t, "a", 2), "1");
  }
  // Names that are not plain decimal ids, including a sign or leading zeros, make the open fail
  // instead of being deleted. Each file is removed before the next so that every name is tested
  // alone.
  for (const char* name : {"abc", "+5", "007"}) {
    write_file(path(std::string("segments/") + name), "x");
    EXPECT_EQ(cfg().open().error().to_string(), "Unrecoverable") << name;
    std::filesystem::remove(path(std::string("segments/") + name));
  }
  std::filesystem::create_directory(path("segments/sub"));
  EXPECT_EQ(cfg().open().error().to_string(), "Unrecoverable");
  std::filesystem::remove(path("segments/sub"));

  // A listed segment whose file is missing: the open names it, and a failed open deletes
  // nothing, not even what no list names.
  write_file(path("segments/tmp_1"), "x");
  write_file(path("segments/99"), "x");
  std::filesystem::remove(path("segments/0"));
  auto missing = cfg().open();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Unrecoverable");
  ASSERT_TRUE(missing.error().file());
  EXPECT_EQ(*missing.error().file(), "segments/0");
  EXPECT_TRUE(std::filesystem::exists(path("segments/tmp_1")));
  EXPECT_TRUE(std::filesystem::exists(path("segments/99")));
}

TEST_F(TreeTest, SegmentIdsContinueAfterTheLargest) {
  {
    Tree t = open();
    t.insert(s("a"), s("1"), 1);
    auto first = t.rotate_memtable();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, 0u);
  }
  { EXPECT_EQ(open().inner()->segment_id_counter()->load(), 1u); }  // no segments
  {
    Tree t = open();
    // The flush below uses id 41, so the reopened tree must hand out 42. Without any segment on
    // disk a reopened tree starts at 1, while a newly created one hands out 0.
    t.inner()->segment_id_counter()->store(41);
    t.insert(s("a"), s("1"), 1);
    testing::flush_active(t);
  }
  Tree t = open();
  t.insert(s("b"), s("1"), 2);
  EXPECT_EQ(t.rotate_memtable()->first, 42u);
}

TEST_F(TreeTest, RotationAndCounters) {
  Tree t = open();
  // Rotating an empty memtable gives nothing and seals nothing, so no id shows up in the sealed
  // list.
  EXPECT_FALSE(t.rotate_memtable());
  EXPECT_TRUE(t.inner()->sealed_memtable_ids().empty());
  t.insert(s("a"), s("b"), 4);
  EXPECT_EQ(t.active_memtable_size(), 11u);
  t.insert(s("a"), s("b"), 9);
  auto r1 = t.rotate_memtable();
  // Seqno 2 is lower than the 9 already sealed. The highest memtable seqno must therefore be a
  // maximum over the sealed memtables, not that of the latest one, and the active memtable is
  // empty by then.
  t.remove(s("c"), 2);
  auto r2 = t.rotate_memtable();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r2->first, r1->first + 1);
  EXPECT_EQ(t.inner()->sealed_memtable_ids().back(), r2->first);
  EXPECT_EQ(t.active_memtable_size(), 0u);
  EXPECT_EQ(t.get_highest_memtable_seqno(), 9u);

  testing::flush_active(t);  // nothing to flush
  t.insert(s("z"), s("1"), 20);
  testing::flush_active(t);
  EXPECT_EQ(t.get_highest_persisted_seqno(), 20u);
  EXPECT_EQ(t.first_level_segment_count(), 1u);
  EXPECT_TRUE(t.is_first_level_disjoint());
}

TEST_F(TreeTest, ActiveMemtableGuardTakesBatchesAndCanEmptyTheMemtable) {
  Tree t = open();
  {
    auto guard = t.lock_active_memtable();
    guard.insert(value("a", "1", 3));
    guard.insert(value("b", "1", 3));
  }
  EXPECT_EQ(get(t, "b", 4), "1");
  // The temporary guard lasts until the end of this statement. Clearing drops the entries
  // outright, leaving no tombstones, so the size returns to zero.
  t.lock_active_memtable().clear();
  EXPECT_EQ(t.active_memtable_size(), 0u);
  EXPECT_EQ(get(t, "b", 4), std::nullopt);
}

TEST_F(TreeTest, PointReadsAcrossSources) {
  Tree t = open();
  EXPECT_EQ(get(t, "a", 100), std::nullopt);
  t.insert(s("a"), s("seg"), 3);
  t.insert(s("b"), s("seg"), 3);
  testing::flush_active(t);
  t.insert(s("a"), s("sealed"), 5);
  t.rotate_memtable();
  t.insert(s("b"), s("active"), 7);

  // Key "a" now has versions at 3 (segment) and 5 (sealed), key "b" at 3 (segment) and 7 (active).
  // Snapshot 3 still misses the entry at 3, snapshot 4 finds it, and snapshot 7 skips the active
  // "b" and falls back to the segment.
  EXPECT_EQ(get(t, "a", 0), std::nullopt);
  EXPECT_EQ(get(t, "a", 3), std::nullopt);
  EXPECT_EQ(get(t, "a", 4), "seg");
  EXPECT_EQ(get(t, "a", 6), "sealed");
  EXPECT_EQ(get(t, "b", 7), "seg");
  EXPECT_EQ(get(t, "b", 8), "active");
  // Keys that could never be stored, empty or longer than 65535 bytes, read as absent; building an
  // entry from them would stop the process.
  EXPECT_EQ(get(t, "", 8), std::nullopt);
  EXPECT_EQ(get(t, std::string(70000, 'a'), 8), std::nullopt);

  t.remove(s("a"), 8);
  t.remove_weak(s("b"), 9);
  EXPECT_EQ(get(t, "a", 9), std::nullopt);
  EXPECT_EQ(get(t, "a", 8), "sealed");
  EXPECT_EQ(get(t, "b", 10), std::nullopt);
  // Asks the memtable directly, without a seqno bound, and gets the tombstone itself, which a
  // snapshot read reports as a missing key.
  auto entry = t.inner()->active_memtable()->get("b", std::nullopt);
  EXPECT_EQ(entry->key.value_type, ValueType::WeakTombstone);
  EXPECT_TRUE(entry->value.empty());
}

// The segments span k to z and a to k, so both may hold "k". Snapshot 10 takes the newer version,
// while snapshot 5 cannot see the entry at 5 and must go on to the older segment.
TEST_F(TreeTest, OverlappingLevelZeroAnswersFromTheNewestSegment) {
  Tree t = open();
  t.insert(s("k"), s("old"), 1);
  t.insert(s("z"), s("x"), 1);
  testing::flush_active(t);
  t.insert(s("a"), s("x"), 5);
  t.insert(s("k"), s("new"), 5);
  testing::flush_active(t);
  EXPECT_FALSE(t.is_first_level_disjoint());
  EXPECT_EQ(get(t, "k", 10), "new");
  EXPECT_EQ(get(t, "k", 5), "old");
}

TEST_F(TreeTest, DisjointLevelsByWalkAndByPosition) {
  for (std::size_t count : {3u, 4u, 5u}) {
    TempDir d;
    auto t = *config::Config::create(d.path()).open();
    std::vector<segment::Segment> segs;
    for (std::size_t i = 0; i < count; ++i) {
      // Gives each segment two neighbouring letters: b and c, then d and e, then f and g, so the
      // ranges never overlap. "a" sorts before all of them and "zz" after.
      std::string lo(1, static_cast<char>('b' + 2 * i)), hi(1, static_cast<char>('c' + 2 * i));
      segs.push_back(testing::tree_segment(t, {value(lo, lo, 1), value(hi, hi, 1)}));
    }
    testing::add_to_level(t, segs, 1);
    for (std::size_t i = 0; i < count; ++i) {
      std::string lo(1, static_cast<char>('b' + 2 * i)), hi(1, static_cast<char>('c' + 2 * i));
      EXPECT_EQ(get(t, lo, 2), lo);
      EXPECT_EQ(get(t, hi, 2), hi);
      EXPECT_EQ(get(t, lo + "x", 2), std::nullopt);  // between two segments
    }
    EXPECT_EQ(get(t, "a", 2), std::nullopt);
    EXPECT_EQ(get(t, "zz", 2), std::nullopt);
  }
}

TEST_F(TreeTest, SegmentReadErrorsReachTheReader) {
  Tree t = open();
  t.insert(s("a"), s("1"), 1);
  testing::flush_active(t);
  std::string file = read_all(path("segments/0"));
  // Flips one bit and keeps the file's length. The open still succeeds, and the damage surfaces as
  // a checksum error only when the key is read.
  file[35] ^= 1;
  write_file(path("segments/0"), file);
  // A second handle on the folder, with no cache between it and the damaged file.
  auto fresh = *config::Config::create(dir.path() / "tree")
                    .block_cache(block_cache::BlockCache::with_capacity_bytes(0))
                    .open();
  auto r = snapshot::Snapshot{fresh, 5}.get("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Error::Kind::InvalidChecksum);
}

TEST(Config, SettersKeepWithinLimits) {
  auto c = config::Config::create("rel/../x");
  EXPECT_TRUE(c.path().is_absolute());
  EXPECT_EQ(c.path().filename(), "x");
  EXPECT_EQ(c.data_block_size(1024).data_block_size(), 1024u);
  EXPECT_EQ(c.index_block_size(524288).index_block_size(), 524288u);
  EXPECT_EQ(c.bloom_bits_per_key(-1).bloom_bits_per_key(), -1);
  // Each EXPECT_EXIT runs its setter in a child process, so the exit with code 101 does not end
  // the test run. The values sit one step past limits accepted above: 1024 and 524288 pass, 1023
  // and 524289 do not.
  EXPECT_EXIT(c.data_block_size(1023), ::testing::ExitedWithCode(101), "block_size >= 1_024");
  EXPECT_EXIT(c.index_block_size(524289), ::testing::ExitedWithCode(101), "block_size <= 512");
  EXPECT_EXIT(c.level_count(0), ::testing::ExitedWithCode(101), "n > 0");
  EXPECT_EXIT(c.bloom_bits_per_key(-2), ::testing::ExitedWithCode(101), "invalid bits_per_key");
}

}  // namespace
}  // namespace sedgeline::tree
