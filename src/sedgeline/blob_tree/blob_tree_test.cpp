/*
 * Runs the blob tree on temporary directories and compares what reads return with what the index
 * segments and value log files hold. The fixture opens trees through a file system that can be
 * told to fail chosen operations, which lets tests stop a flush or a read at a given step. Helpers
 * look below the tree: one reads index entries with their values still encoded, another lists
 * value log files by name. Several tests flush by hand, rotating the memtable, flushing it and
 * then registering the segment, to observe the state between those steps.
 */
#include "sedgeline/blob_tree/blob_tree.h"

#include <gtest/gtest.h>

#include <random>

#include "sedgeline/snapshot.h"
#include "sedgeline/testing.h"
#include "testkit/files.h"

namespace sedgeline::blob_tree {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileSystem;
using value::MaybeInlineValue;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Rewrites every segment of the tree into its last level, as one output.
class MergeAll : public compaction::CompactionStrategy {
 public:
  compaction::Choice choose(const level_manifest::LevelManifest& levels,
                            const config::Config&) const override {
    std::vector<std::uint64_t> ids;
    for (const auto& level : levels.levels()) {
      for (const auto& s : level->segments) ids.push_back(s.id());
    }
    // An empty tree gives no ids, and so no merge to ask for.
    if (ids.empty()) return compaction::DoNothing{};
    // Levels count from 0, so the last one is the level count minus one: with 7 levels the output
    // goes to level 6.
    return compaction::Merge{compaction::make_ids(std::move(ids)),
                             static_cast<std::uint8_t>(levels.level_count() - 1),
                             compaction::ONE_OUTPUT};
  }
};

// Collects an iterator's pairs from either end. A backward run is reversed afterwards, so both
// directions compare with the same expected list. The first error item throws, so this suits only
// iterations that should meet none.
template <class I>
Pairs drain(I it, bool backwards = false) {
  Pairs out;
  while (auto item = backwards ? it.next_back() : it.next()) {
    if (!*item) throw std::runtime_error((*item).error().to_string());
    out.emplace_back((*item)->key.user_key.view(), (*item)->value.view());
  }
  if (backwards) std::reverse(out.begin(), out.end());
  return out;
}

// The same length and seed give the same bytes, so a failure can be repeated. Seed 2 with length 9
// gives "abcdefgab"; an odd seed takes the low byte of each random draw.
std::string pattern(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  // Half the values repeat a short run (compressible), half are noise.
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>(seed % 2 == 0 ? 'a' + i % 7 : static_cast<char>(rng()));
  }
  return out;
}

// The order of the fields matters: `cfg` is built from `dir` and `faulty`, so both must come
// before it. The directory, declared first, is destroyed last.
class BlobTreeTest : public ::testing::Test {
 public:
  testkit::TempDir dir;
  std::shared_ptr<FaultyFileSystem> faulty = std::make_shared<FaultyFileSystem>();
  config::Config cfg = config::Config::create(dir.path()).file_system(faulty);

  // Each call opens the same directory again, so a test can close a tree and reopen what it left
  // on disk.
  BlobTree open() const {
    auto t = cfg.open_as_blob_tree();
    if (!t) throw std::runtime_error(t.error().to_string());
    return *t;
  }
  fs::path blob_file(std::uint64_t id) const {
    return dir.path() / "blobs" / "segments" / std::to_string(id);
  }
  std::vector<std::string> blob_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path() / "blobs" / "segments")) {
      names.push_back(e.path().filename());
    }
    // Directory order is unspecified. The names sort as text, so "10" would come before "2".
    std::sort(names.begin(), names.end());
    return names;
  }
  // Every entry of the index tree's level-0 segments, newest segment first.
  static std::vector<InternalValue> index_entries(const BlobTree& t) {
    std::vector<InternalValue> out;
    // Goes through the inner tree rather than the blob tree, so handles come back as handles and
    // are not resolved.
    for (const auto& s : t.index().inner()->snapshot_of_levels()[0]->segments) {
      auto r = s.range(Bound<brindle::Slice>::unbounded(), Bound<brindle::Slice>::unbounded());
      while (auto item = r.next()) out.push_back(**item);
    }
    return out;
  }
  // The decoded result is not checked, so the entry must hold a valid record; a tombstone's empty
  // value does not qualify.
  static MaybeInlineValue decode(const InternalValue& v) {
    coding::ByteReader r(v.value);
    return *MaybeInlineValue::decode_from(r);
  }
  // Keeps absence apart from failure: a missing or deleted key gives nullopt, while a read error
  // throws.
  static std::optional<std::string> get(const BlobTree& t, std::string_view key,
                                        SeqNo seqno = MAX_SEQNO) {
    auto v = snapshot::Snapshot{t, seqno}.get(key);
    if (!v) throw std::runtime_error(v.error().to_string());
    if (!*v) return std::nullopt;
    return std::string((*v)->view());
  }
};

TEST_F(BlobTreeTest, FlushSeparatesValuesFromTheThresholdUp) {
  struct Case {
    std::uint32_t threshold;
    std::size_t length;
    bool separated;
  };
  // The first two cases sit on either side of the limit. The others show that an empty value is
  // separated at a threshold of 0 but stays inline at 1.
  for (const auto& c : std::vector<Case>{
           {4096, 4095, false}, {4096, 4096, true}, {0, 0, true}, {1, 0, false}, {1, 1, true}}) {
    // A new directory for each case makes the value log start afresh, so the first blob is always
    // at segment 0, offset 0, as expected below.
    testkit::TempDir d;
    BlobTree t = *config::Config::create(d.path())
                      .blob_file_separation_threshold(c.threshold)
                      .open_as_blob_tree();
    std::string v(c.length, 'x');
    t.insert(testing::s("k"), testing::s(v), 1);
    testing::flush_active(t);
    auto entries = index_entries(t);
    ASSERT_EQ(entries.size(), 1u);
    MaybeInlineValue stored = decode(entries[0]);
    EXPECT_EQ(stored.indirect_value() != nullptr, c.separated) << c.threshold << " " << c.length;
    if (c.separated) {
      EXPECT_EQ(*stored.indirect_value(), (value::Indirect{{0, 0}, std::uint32_t(c.length)}));
      EXPECT_EQ(t.blobs().manifest().list_segment_ids(), (std::vector<std::uint64_t>{0}));
    } else {
      EXPECT_EQ(stored.inline_bytes()->view(), v);
      EXPECT_TRUE(t.blobs().manifest().list_segment_ids().empty());
    }
    EXPECT_EQ(get(t, "k"), v);
  }
}

// The value log still draws an id, creates and deletes one file and rewrites its manifest when
// nothing is separated; tombstones keep empty values and make no blob.
TEST_F(BlobTreeTest, FlushWithoutLongValues) {
  BlobTree t = open();
  t.insert(testing::s("a"), testing::s("small"), 1);
  t.index().remove(testing::s("b"), 2);
  t.index().remove_weak(testing::s("c"), 3);
  // The junk after the eight zero bytes serves as a marker: when only those eight bytes are read
  // back, the flush has rewritten the manifest although it kept no blob.
  testkit::write_file(dir.path() / "blobs" / "vlog_manifest", std::string(8, '\0') + "junk");
  testing::flush_active(t);
  EXPECT_EQ(testkit::read_all(dir.path() / "blobs" / "vlog_manifest"), std::string(8, '\0'));
  EXPECT_TRUE(blob_files().empty());
  auto entries = index_entries(t);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(decode(entries[0]).inline_bytes()->view(), "small");
  // Entries come in key order, so 1 and 2 are the tombstones of "b" and "c".
  for (int i : {1, 2}) {
    EXPECT_TRUE(entries[i].is_tombstone());
    EXPECT_TRUE(entries[i].value.empty());
  }
  // The next flush takes the next id: the empty file's id is not drawn again.
  t.insert(testing::s("d"), testing::s(std::string(5000, 'd')), 4);
  testing::flush_active(t);
  EXPECT_EQ(blob_files(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(get(t, "b"), std::nullopt);
}

TEST_F(BlobTreeTest, PendingSegmentsCountFlushesNotYetRegistered) {
  BlobTree t = open();
  std::vector<segment::Segment> segments;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 2; ++i) {
    t.insert(testing::s("k" + std::to_string(i)), testing::s(std::string(5000, 'v')), i + 1);
    // Rotating and flushing by hand leaves out the registration, so two segments can be pending at
    // once.
    auto [id, m] = *t.index().rotate_memtable();
    auto seg = t.flush_memtable(id, *m, 0);
    ASSERT_TRUE(seg && *seg);
    segments.push_back(**seg);
    ids.push_back(id);
  }
  EXPECT_EQ(t.pending_segments(), 2u);
  // Not yet registered: the index does not know the keys, the value log has the blobs.
  EXPECT_EQ(get(t, "k0"), std::string(5000, 'v'));
  // Naming both memtable ids drops them from the sealed list, and registering two segments takes
  // the pending count from 2 to 0.
  ASSERT_TRUE(t.register_segments(std::move(segments), ids));
  EXPECT_EQ(t.pending_segments(), 0u);
  EXPECT_TRUE(t.index().inner()->sealed_memtable_ids().empty());
}

TEST_F(BlobTreeTest, ValuesSurviveOverwritesCompactionAndReopening) {
  for (CompressionType compression : {CompressionType::None, CompressionType::Lz4}) {
    testkit::TempDir d;
    // The small blob file target makes the value log spread over several segments, which is
    // checked after reopening. The longest value, 100000 bytes, is larger than the target by
    // itself.
    auto config = config::Config::create(d.path())
                      .blob_compression(compression)
                      .blob_file_target_size(40000)
                      .data_block_size(1024);
    // Holds the newest value of each key, in the same byte order as the tree, and so doubles as
    // the expected result of the scans.
    std::map<std::string, std::string> model;
    {
      BlobTree t = *config.open_as_blob_tree();
      SeqNo seqno = 0;
      const std::size_t lengths[] = {0, 10, 4095, 4096, 8191, 8192, 8193, 20000, 100000};
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < std::size(lengths); ++i) {
          // 7 and 12 share no factor, so the nine keys of a round differ. Rounds overlap: in round
          // 1, i = 3 gives 24 % 12 = 0 and overwrites the key0 of round 0.
          std::string key = "key" + std::to_string((i * 7 + round * 3) % 12);
          // The sequence number is the seed, so compressible and noisy values alternate. Adding
          // the round shifts the lengths, so an overwritten key can change between short and long.
          std::string v = pattern(lengths[(i + round) % std::size(lengths)], seqno);
          t.insert(testing::s(key), testing::s(v), ++seqno);
          model[key] = v;
        }
        testing::flush_active(t);
      }
      // A long value overwritten by a short one reads short; both stay on disk.
      t.insert(testing::s("key0"), testing::s("short"), ++seqno);
      model["key0"] = "short";
      testing::flush_active(t);
      // The threshold is one above the last sequence number written. The merge rewrites index
      // segments only, so the handles it carries over must still lead to their blobs.
      ASSERT_TRUE(t.index().compact(std::make_shared<MergeAll>(), seqno + 1));
      EXPECT_EQ(t.index().first_level_segment_count(), 0u);
      for (const auto& [k, v] : model) EXPECT_EQ(get(t, k), v) << k;
    }
    // The first tree has gone out of scope, so what follows is read from what was stored on disk.
    BlobTree t = *config.open_as_blob_tree();
    EXPECT_GT(t.blobs().manifest().list_segment_ids().size(), 1u);
    Pairs expected(model.begin(), model.end());
    EXPECT_EQ(drain(t.iter_with_seqno(std::nullopt)), expected);
    EXPECT_EQ(drain(t.iter_with_seqno(std::nullopt), true), expected);
    using B = range::UserBound;
    // Keys sort as bytes, not as numbers: from "key10" up to but without "key3" come key10, key11
    // and key2.
    EXPECT_EQ(drain(t.range_with_seqno(B::included(testing::s("key10")),
                                       B::excluded(testing::s("key3")), MAX_SEQNO)),
              Pairs(model.find("key10"), model.find("key3")));
    // The prefix takes in key1, key10 and key11; "key2" is the first key after them.
    EXPECT_EQ(drain(t.prefix_with_seqno("key1", MAX_SEQNO)),
              Pairs(model.find("key1"), model.find("key2")));
    // The same scans through the general tree wrapper must resolve values as well, not hand out
    // encoded records.
    any_tree::AnyTree any(t);
    EXPECT_EQ(drain(any.create_prefix("key", MAX_SEQNO)), expected);
    EXPECT_EQ(drain(any.create_range({}, {}, MAX_SEQNO)), expected);
  }
}

// The index tree opens before the value log: when the value log then fails, the files that no
// list of either names stay as they were (a failed open deletes nothing).
TEST_F(BlobTreeTest, AnOpenThatFailsInTheValueLogDeletesNothing) {
  {
    BlobTree t = open();
    t.insert(testing::s("k"), testing::s(pattern(5000, 1)), 1);
    testing::flush_active(t);
  }
  ASSERT_EQ(blob_files(), (std::vector<std::string>{"0"}));
  const fs::path index_leftover = dir.path() / "segments" / "99";
  testkit::write_file(index_leftover, "x");
  testkit::write_file(blob_file(7), "x");
  // The value log still lists file 0, so its open fails, and by then the index tree has opened and
  // found its own leftover.
  fs::remove(blob_file(0));
  ASSERT_FALSE(cfg.open_as_blob_tree());
  EXPECT_TRUE(fs::exists(index_leftover));
  EXPECT_TRUE(fs::exists(blob_file(7)));
}

TEST_F(BlobTreeTest, SecondReadComesFromTheBlobCache) {
  BlobTree t = open();
  std::string v(5000, 'c');
  t.insert(testing::s("k"), testing::s(v), 1);
  testing::flush_active(t);
  EXPECT_EQ(get(t, "k"), v);
  std::string file = testkit::read_all(blob_file(0));
  // One flipped bit damages the stored blob. The open tree still returns the right value, which
  // shows that its second read did not use the file.
  file[100] ^= 1;
  testkit::write_file(blob_file(0), file);
  EXPECT_EQ(get(t, "k"), v);

  // A cache of capacity 0 holds nothing, so this second tree on the same directory has to read the
  // file and meets the checksum error.
  BlobTree uncached = *config::Config::create(dir.path())
                           .blob_cache(brindle::blob_cache::BlobCache::with_capacity_bytes(0))
                           .open_as_blob_tree();
  auto r = snapshot::Snapshot{uncached, MAX_SEQNO}.get("k");
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), error::Error::Kind::ValueLog);
  EXPECT_EQ(r.error().value_log()->kind, brindle::error::Error::Kind::InvalidChecksum);
}

TEST_F(BlobTreeTest, InlineReadsAndTombstonesNeverTouchTheValueLog) {
  BlobTree t = open();
  t.insert(testing::s("big"), testing::s(std::string(5000, 'b')), 1);
  t.insert(testing::s("small"), testing::s("s"), 2);
  t.insert(testing::s("gone"), testing::s(std::string(5000, 'g')), 3);
  t.index().remove(testing::s("gone"), 4);
  testing::flush_active(t);
  {
    // Before any read, so that no segment file is open yet.
    faulty->fail = [](FaultyFileSystem::Op op, const fs::path& p) {
      // Only opening a value log file for reading fails, so reads that the index can answer alone
      // are not disturbed.
      return op == FaultyFileSystem::Op::OpenRead && p.string().find("blobs") != std::string::npos;
    };
    EXPECT_EQ(get(t, "small"), "s");
    EXPECT_EQ(get(t, "gone"), std::nullopt);
    auto r = snapshot::Snapshot{t, MAX_SEQNO}.get("big");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().substr(0, 12), "ValueLog(Io(");
  }
  faulty->fail = [](auto, const auto&) { return false; };
  // A read sees versions below its sequence number: at 4 it finds the value written at 3 and not
  // the tombstone written at 4.
  EXPECT_EQ(get(t, "gone", 4), std::string(5000, 'g')) << "older snapshot";
  EXPECT_EQ(get(t, "big"), std::string(5000, 'b'));
}

// Index values that lead nowhere are errors of the read alone: the tree and an iteration over
// it go on.
TEST_F(BlobTreeTest, HandlesThatMatchNoBlobAreErrors) {
  BlobTree t = open();
  t.insert(testing::s("a"), testing::s(std::string(5000, 'a')), 1);
  testing::flush_active(t);
  // Inserts through the index tree, because the blob tree's own insert would wrap these bytes once
  // more as an inline record.
  auto raw = [&](std::string key, const MaybeInlineValue& v, SeqNo seqno) {
    t.index().insert(testing::s(key), testing::s(coding::encode_into_vec(v)), seqno);
  };
  raw("b", MaybeInlineValue::indirect({9, 0}, 5000), 2);     // unregistered segment
  raw("c", MaybeInlineValue::indirect({0, 5023}, 5000), 3);  // the metadata record
  raw("d", MaybeInlineValue::indirect({0, 20}, 5000), 4);    // inside a record
  raw("e", MaybeInlineValue::inline_value(testing::s("fine")), 5);
  // The byte 2 is no known record tag, so decoding fails before the value log is asked.
  t.index().insert(testing::s("f"), testing::s("\x02"), 6);

  struct Case {
    const char* key;
    std::string error;
  };
  // The errors come from different steps. For "b" and "c" the lookup finds no blob, so the message
  // names key and handle. For "d" the value log itself fails to decode and names its file. For "f"
  // the record does not decode.
  for (const auto& c : std::vector<Case>{
           {"b",
            "ValueLog(Decode(InvalidHeader(\"Blob\")): value handle ([98] => ValueHandle { "
            "segment_id: 9, offset: 0 }) did not match any blob)"},
           {"c",
            "ValueLog(Decode(InvalidHeader(\"Blob\")): value handle ([99] => ValueHandle { "
            "segment_id: 0, offset: 5023 }) did not match any blob)"},
           {"d", "ValueLog(Decode(InvalidHeader(\"Blob\")): segments/0)"},
           {"f", "Decode(InvalidTag(\"MaybeInlineValue\", 2))"},
       }) {
    auto r = snapshot::Snapshot{t, MAX_SEQNO}.get(c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().to_string(), c.error) << c.key;
  }
  std::vector<std::string> seen;
  auto it = t.iter_with_seqno(std::nullopt);
  while (auto item = it.next()) {
    seen.push_back(*item ? std::to_string((*item)->value.size()) : "E");
  }
  // In key order: "a" has 5000 bytes, "b", "c" and "d" fail, "e" has the 4 bytes of "fine", and
  // "f" fails. Three errors in a row do not end the iteration.
  EXPECT_EQ(seen, (std::vector<std::string>{"5000", "E", "E", "E", "4", "E"}));

  // A flush refuses the undecodable value and keeps its memtable sealed.
  auto [id, m] = *t.index().rotate_memtable();
  // The handles of "b", "c" and "d" pass through, since a flush does not follow them; the failure
  // comes at "f", after entries have been written, so the unfinished segment file must be
  // discarded.
  auto flushed = t.flush_memtable(id, *m, 0);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().to_string(), "Decode(InvalidTag(\"MaybeInlineValue\", 2))");
  EXPECT_EQ(t.index().inner()->sealed_memtable_ids().size(), 1u);
  EXPECT_FALSE(fs::exists(t.index().segments_folder() / std::to_string(id)));
}

TEST_F(BlobTreeTest, FailedFlushesLeaveNothingReadersCouldMeetAndCanBeRetried) {
  struct Case {
    const char* name;
    FaultyFileSystem::Op op;
    const char* file;
    std::vector<std::string> blob_files_left;
  };
  // The faults follow the order of the flush. The first two strike before the value log registers
  // its file, which is then discarded. In the last two the blob file stays: its registration
  // failed, or had already succeeded when the index segment failed.
  for (const auto& c : std::vector<Case>{
           {"blob append", FaultyFileSystem::Op::Write, "0", {}},
           {"blob file sync", FaultyFileSystem::Op::Sync, "0", {}},
           {"manifest rename", FaultyFileSystem::Op::Rename, "vlog_manifest", {"0"}},
           {"index segment sync", FaultyFileSystem::Op::Sync, "2", {"0"}},
       }) {
    testkit::TempDir d;
    auto faulty = std::make_shared<FaultyFileSystem>();
    BlobTree t = *config::Config::create(d.path()).file_system(faulty).open_as_blob_tree();
    // Gives the index segment the id 2, so that its file name differs from blob file "0"; the
    // fault below matches on the file name alone.
    t.index().inner()->segment_id_counter()->store(2);
    t.insert(testing::s("k"), testing::s(std::string(9000, 'k')), 1);
    auto [id, m] = *t.index().rotate_memtable();
    faulty->fail = [&](FaultyFileSystem::Op op, const fs::path& p) {
      return op == c.op && p.filename() == c.file;
    };
    auto r = t.flush_memtable(id, *m, 0);
    ASSERT_FALSE(r) << c.name;
    faulty->fail = [](auto, const auto&) { return false; };
    EXPECT_FALSE(fs::exists(t.index().segments_folder() / "2")) << c.name;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d.path() / "blobs" / "segments")) {
      left.push_back(e.path().filename());
    }
    EXPECT_EQ(left, c.blob_files_left) << c.name;
    EXPECT_EQ(t.pending_segments(), 0u) << c.name;

    // The same id and memtable are used again, which works because the failed flush left the
    // memtable sealed and removed its index file.
    auto seg = t.flush_memtable(id, *m, 0);
    ASSERT_TRUE(seg && *seg) << c.name;
    std::uint64_t ids[] = {id};
    ASSERT_TRUE(t.register_segments({**seg}, ids));
    // Opened without the faulty file system, so the value must come from files that the retry
    // completed.
    BlobTree reopened = *config::Config::create(d.path()).open_as_blob_tree();
    EXPECT_EQ(get(reopened, "k"), std::string(9000, 'k')) << c.name;
  }
}

// A counted flush counts the value log's files as well as the index segment, each as it is synced.
TEST_F(BlobTreeTest, ACountedFlushCountsTheValueLogsFilesToo) {
  // 600 values of 8192 bytes make about 4.7 MiB, so a target of 1 MiB gives more than three blob
  // files. The seeds are odd, so the values are noise that compression could not shrink.
  cfg.blob_file_target_size(1024 * 1024);
  BlobTree t = open();
  for (int i = 0; i < 600; ++i) {
    t.insert(testing::s("k" + std::to_string(1000 + i)), testing::s(pattern(8192, 2 * i + 1)), 1);
  }
  auto [id, m] = *t.index().rotate_memtable();
  std::atomic<std::uint64_t> progress{0};
  auto seg = t.flush_memtable(id, *m, 0, &progress);
  ASSERT_TRUE(seg && *seg);
  std::uint64_t written = fs::file_size(t.index().segments_folder() / std::to_string(id));
  ASSERT_GT(blob_files().size(), 3u);
  for (const auto& name : blob_files()) {
    written += fs::file_size(dir.path() / "blobs" / "segments" / name);
  }
  // Equality with the summed file sizes shows that no synced byte was missed or counted twice.
  EXPECT_EQ(progress.load(), written);
}

}  // namespace
}  // namespace sedgeline::blob_tree
