#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "sedgeline/segment/range.h"
#include "sedgeline/test_stages.h"
#include "sedgeline/testing.h"
#include "testkit/files.h"

namespace sedgeline::segment {
namespace {

using testing::s;
using testing::value;
using testkit::read_all;
using testkit::TempDir;
using testkit::write_file;
using writer::BloomConstructionPolicy;
using SBound = Bound<brindle::Slice>;

// Every case runs twice: with segment files mapped into memory (as the tree opens them) and read
// through system calls with read-ahead (where a file system cannot map them).
class SegmentTest : public ::testing::TestWithParam<bool> {
 protected:
  SegmentTest() { files->map_files = GetParam(); }

  Segment write(std::uint64_t id, const std::vector<InternalValue>& items,
                std::uint32_t block_size = 1024, CompressionType c = CompressionType::None,
                BloomConstructionPolicy bloom = BloomConstructionPolicy::fp(0.0001f)) {
    return testing::write_segment(dir.path(), id, items, 0, cache, table, block_size, c, bloom,
                                  files);
  }
  std::filesystem::path path(std::uint64_t id) const { return dir.path() / std::to_string(id); }

  // Injects nothing; opens nothing mapped unless the case maps files.
  std::shared_ptr<testing::FaultyFileSystem> files = std::make_shared<testing::FaultyFileSystem>();
  TempDir dir;
  std::shared_ptr<block_cache::BlockCache> cache =
      block_cache::BlockCache::with_capacity_bytes(1 << 20);
  std::shared_ptr<descriptor_table::FileDescriptorTable> table =
      descriptor_table::FileDescriptorTable::create(16, 2);
};

// 100-byte items: key of 11 bytes + value of 80 bytes + 9.
std::vector<InternalValue> hundred_byte_items(int n) {
  std::vector<InternalValue> items;
  for (int i = 0; i < n; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key%08d", i);
    items.push_back(value(key, std::string(80, 'v'), 1));
  }
  return items;
}

// Keys "k000" on, each with a version of seqno 2 and one of seqno 1, with 100-byte values.
std::vector<InternalValue> two_versions_each(int n) {
  std::vector<InternalValue> items;
  for (int i = 0; i < n; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%03d", i);
    items.push_back(value(key, std::string(100, 'x'), 2));
    items.push_back(value(key, std::string(100, 'y'), 1));
  }
  return items;
}

trailer::Offsets offsets_of(std::string_view file) {
  coding::ByteReader r(file.substr(file.size() - trailer::TRAILER_SIZE));
  return *trailer::Offsets::decode_from(r);
}

// The file as an earlier build wrote it: no checksum in its trailer.
std::string without_checksum(std::string file) {
  file.replace(file.size() - trailer::TRAILER_SIZE + 56, 8, 8, '\0');
  return file;
}

std::vector<std::string> drain(range::Range r, std::string_view pattern) {
  std::vector<std::string> out;
  for (char c : pattern) {
    auto item = c == 'f' ? r.next() : r.next_back();
    if (!item) break;
    EXPECT_TRUE(*item) << item->error().to_string();
    out.push_back(std::string((*item)->key.user_key.view()) + ":" +
                  std::to_string((*item)->key.seqno));
  }
  return out;
}

TEST_P(SegmentTest, WriterCutsBlocksByEstimateAndRecordsMetadata) {
  auto items = hundred_byte_items(100);
  items.insert(items.begin() + 3, InternalValue::new_tombstone("key00000002", 0));
  Segment seg = write(7, items, 4096);
  const auto& m = seg.metadata();
  EXPECT_EQ(m.id, 7u);
  EXPECT_EQ(m.item_count, 101u);
  EXPECT_EQ(m.key_count, 100u);
  EXPECT_EQ(m.tombstone_count, 1u);
  EXPECT_EQ(m.data_block_count, 3u);  // 41 + 41 + 19 entries
  EXPECT_EQ(m.file_size, seg.inner()->offsets.index_block_ptr);
  EXPECT_EQ(m.seqnos, (std::pair<SeqNo, SeqNo>(0, 1)));
  EXPECT_EQ(m.key_range.min.view(), "key00000000");
  EXPECT_EQ(m.key_range.max.view(), "key00000099");

  std::string file = read_all(path(7));
  auto first = block::parse_data_block(file);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->size(), 42u);  // 41 of 100 bytes and the 20-byte tombstone
  EXPECT_EQ((*first)->header.previous_block_offset, 0u);
  std::size_t second_at = 30 + (*first)->header.data_length;
  auto second = block::parse_data_block(std::string_view(file).substr(second_at));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->header.previous_block_offset, 0u);
  EXPECT_EQ((*second)->size(), 41u);  // the 41st brings the estimate to 4100
  std::size_t third_at = second_at + 30 + (*second)->header.data_length;
  auto third = block::parse_data_block(std::string_view(file).substr(third_at));
  EXPECT_EQ((*third)->header.previous_block_offset, second_at);
  EXPECT_EQ(file.substr(file.size() - 4), std::string("LSM\x02"));
}

TEST_P(SegmentTest, OneBlockSegmentWithoutBloomFilter) {
  Segment seg = write(1, {value("a", "1", 3), value("a", "0", 2), value("b", "x", 1)}, 4096,
                      CompressionType::Lz4, BloomConstructionPolicy::bpk(0));
  const auto& o = seg.inner()->offsets;
  EXPECT_EQ(o.bloom_ptr, 0u);
  EXPECT_FALSE(seg.inner()->bloom);
  EXPECT_EQ(seg.metadata().item_count, 3u);
  EXPECT_EQ(seg.metadata().key_count, 2u);
  EXPECT_EQ(seg.metadata().compression, CompressionType::None);
  const auto& tli = seg.inner()->block_index->top_level();
  ASSERT_EQ(tli.size(), 1u);
  EXPECT_EQ(tli[0].offset, o.index_block_ptr);
  std::string file = read_all(path(1));
  auto tli_block = block::parse_index_block(std::string_view(file).substr(o.tli_ptr));
  ASSERT_TRUE(tli_block);
  EXPECT_EQ(tli_block->get()->header.compression, CompressionType::Lz4);
  EXPECT_EQ(o.metadata_ptr, o.tli_ptr + 30 + tli_block->get()->header.data_length);
  auto found = seg.get_with_hash("a", 10, bloom::BloomFilter::get_hash("a"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->value.view(), "1");
}

TEST_P(SegmentTest, BloomFilterOfOneKey) {
  Segment seg = write(1, {value("a", "1", 3)});
  ASSERT_TRUE(seg.inner()->bloom);
  EXPECT_EQ(seg.inner()->bloom->bit_count(), 24u);
  EXPECT_EQ(seg.inner()->bloom->probe_count(), 16u);
}

TEST_P(SegmentTest, EmptyWriterLeavesNoFile) {
  auto w = writer::Writer::create({files, dir.path(), 3, 4096, 4096});
  ASSERT_TRUE(w);
  auto trailer = std::move(*w).finish();
  ASSERT_TRUE(trailer);
  EXPECT_FALSE(*trailer);
  EXPECT_FALSE(std::filesystem::exists(path(3)));
}

TEST_P(SegmentTest, PointLookups) {
  // Versions of "a" run across a block boundary: a:5 a:4 | a:3 a:2 b:4 with tiny blocks.
  std::vector<InternalValue> items = {
      value("a", std::string(500, '5'), 5), value("a", std::string(600, '4'), 4),
      value("a", std::string(1100, '3'), 3), value("a", "2", 2), value("b", "4", 4)};
  // Plain and compressed; each read twice, from the file and then from what it cached.
  for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
    Segment seg = write(c == CompressionType::None ? 1 : 2, items, 1024, c);
    auto get = [&](std::string_view k, SeqNo q) -> std::optional<SeqNo> {
      std::optional<SeqNo> found[2];
      for (auto& f : found) {
        auto r = seg.get_with_hash(k, q, bloom::BloomFilter::get_hash(k));
        EXPECT_TRUE(r) << r.error().to_string();
        if (!*r) continue;
        EXPECT_EQ((*r)->key.user_key.view(), k);
        f = (*r)->key.seqno;
      }
      EXPECT_EQ(found[0], found[1]) << k << " at " << q;
      return found[0];
    };
    EXPECT_EQ(get("a", 3), 2u);  // answered from the next block
    EXPECT_EQ(get("a", 100), 5u);
    EXPECT_EQ(get("a", 5), 4u);
    EXPECT_EQ(get("b", 5), 4u);
    EXPECT_EQ(get("b", 4), std::nullopt);
    EXPECT_EQ(get("a", 2), std::nullopt);  // bound equal to the lowest seqno
    EXPECT_EQ(get("c", 9), std::nullopt);
    EXPECT_EQ(get("", 9), std::nullopt);
    EXPECT_EQ(get("aa", 9), std::nullopt);
  }
}

TEST_P(SegmentTest, LookupAtBlockEndKeys) {
  auto items = hundred_byte_items(100);
  Segment seg = write(1, items, 4096);
  for (const char* k :
       {"key00000000", "key00000040", "key00000041", "key00000081", "key00000099"}) {
    auto r = seg.get_with_hash(k, 5, bloom::BloomFilter::get_hash(k));
    ASSERT_TRUE(r && *r) << k;
    EXPECT_EQ((*r)->key.user_key.view(), k);
  }
}

// Blocks are read with a first read sized for the segment's average block; one far larger
// comes in with a second read, from either end and from a point lookup.
TEST_P(SegmentTest, BlocksFarLargerThanTheAverageAreReadWhole) {
  auto items = hundred_byte_items(200);
  items[100] = value("key00000100", std::string(50000, 'L'), 1);
  Segment seg = write(1, items, 4096);
  auto r = seg.get_with_hash("key00000100", 5, bloom::BloomFilter::get_hash("key00000100"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->value.size(), 50000u);
  auto all = [&] { return seg.range(SBound::unbounded(), SBound::unbounded(), false); };
  EXPECT_EQ(drain(all(), std::string(300, 'f')).size(), 200u);
  EXPECT_EQ(drain(all(), std::string(300, 'b')).size(), 200u);
}

// Walks longer than the largest read-ahead: every block comes once, in order, both ways, also
// when the two walks meet in the middle.
TEST_P(SegmentTest, LongWalksReadAheadBothWays) {
  auto items = hundred_byte_items(6000);  // about 600 KB in 150 blocks
  Segment seg = write(1, items, 4096);
  auto all = [&] { return seg.range(SBound::unbounded(), SBound::unbounded(), false); };
  auto forward = drain(all(), std::string(7000, 'f'));
  auto backward = drain(all(), std::string(7000, 'b'));
  ASSERT_EQ(forward.size(), 6000u);
  ASSERT_EQ(backward.size(), 6000u);
  for (std::size_t i = 0; i < 6000; ++i) {
    EXPECT_EQ(forward[i], backward[5999 - i]);
    EXPECT_EQ(forward[i], std::string(items[i].key.user_key.view()) + ":1");
  }
  auto halves = drain(all(), std::string(3000, 'f') + std::string(4000, 'b'));
  EXPECT_EQ(halves.size(), 6000u);
  EXPECT_EQ(std::set<std::string>(halves.begin(), halves.end()).size(), 6000u);
}

TEST_P(SegmentTest, RangesFromBothEnds) {
  auto items = two_versions_each(60);
  Segment seg = write(1, items, 1024);
  ASSERT_GT(seg.metadata().data_block_count, 10u);
  auto all = [&] { return seg.range(SBound::unbounded(), SBound::unbounded()); };
  auto forward = drain(all(), std::string(200, 'f'));
  ASSERT_EQ(forward.size(), 120u);
  EXPECT_EQ(forward.front(), "k000:2");
  EXPECT_EQ(forward.back(), "k059:1");
  auto backward = drain(all(), std::string(200, 'b'));
  ASSERT_EQ(backward.size(), 120u);
  EXPECT_TRUE(std::equal(forward.rbegin(), forward.rend(), backward.begin()));

  // Alternating ends meet without repeating or losing an entry.
  for (std::string pattern : {"fb", "ffb", "fbbb", "bbbbbf"}) {
    std::string p;
    while (p.size() < 240) p += pattern;
    auto mixed = drain(all(), p);
    std::sort(mixed.begin(), mixed.end());
    auto sorted = forward;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(mixed, sorted) << pattern;
  }

  // Bounded ranges from alternating ends, turning round inside the blocks of their bounds.
  for (auto [lo, hi] : std::vector<std::pair<std::string, std::string>>{
           {"k010", "k020"}, {"k003", "k004"}, {"k015", "k015"}, {"k000", "k059"}}) {
    std::vector<std::string> want;
    for (const auto& f : forward) {
      if (f.substr(0, 4) >= lo && f.substr(0, 4) <= hi) want.push_back(f);
    }
    std::sort(want.begin(), want.end());
    for (std::string pattern : {"fb", "ffb", "fbbb", "bbbbbf"}) {
      std::string p;
      while (p.size() < 240) p += pattern;
      auto mixed = drain(seg.range(SBound::included(s(lo)), SBound::included(s(hi))), p);
      std::sort(mixed.begin(), mixed.end());
      EXPECT_EQ(mixed, want) << lo << ".." << hi << " " << pattern;
    }
  }

  auto bounded =
      drain(seg.range(SBound::excluded(s("k010")), SBound::included(s("k012"))), "ffffffff");
  EXPECT_EQ(bounded, (std::vector<std::string>{"k011:2", "k011:1", "k012:2", "k012:1"}));
  bounded = drain(seg.range(SBound::included(s("k010")), SBound::excluded(s("k012"))), "bbbbbbbb");
  EXPECT_EQ(bounded, (std::vector<std::string>{"k011:1", "k011:2", "k010:1", "k010:2"}));
  EXPECT_TRUE(drain(seg.range(SBound::included(s("z")), SBound::unbounded()), "fb").empty());
  EXPECT_TRUE(drain(seg.range(SBound::unbounded(), SBound::excluded(s("k000"))), "fb").empty());
  EXPECT_TRUE(
      drain(seg.range(SBound::included(s("k030")), SBound::excluded(s("k030"))), "fb").empty());
}

// Blocks are cached when the walk asks for it, except plain blocks of a mapped file: those are
// the mapping's own bytes, which a cache entry would keep mapped after the file is removed.
TEST_P(SegmentTest, DataBlockLoadsRespectTheCacheFlag) {
  const bool mapped = GetParam();
  for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
    Segment seg = write(c == CompressionType::None ? 1 : 2, hundred_byte_items(100), 4096, c);
    std::size_t before = cache->len();
    auto uncached = seg.range(SBound::unbounded(), SBound::unbounded(), false);
    while (auto item = uncached.next()) ASSERT_TRUE(*item);
    // A forward walk without bounds needs no index block either.
    EXPECT_EQ(cache->len(), before);
    auto cached = seg.range(SBound::unbounded(), SBound::unbounded(), true);
    while (auto item = cached.next()) ASSERT_TRUE(*item);
    bool shares_mapping = mapped && c == CompressionType::None;
    EXPECT_EQ(cache->len(), before + (shares_mapping ? 0 : 3)) << static_cast<int>(c);
  }
}

// A point read caches the blocks it reads without their entry table; walks from either end then
// take them from the cache, the backward walk putting them back with their table, and point reads
// answer from both forms.
TEST_P(SegmentTest, BlocksCachedByPointReadsServeEveryReader) {
  auto items = hundred_byte_items(100);
  Segment seg = write(1, items, 4096, CompressionType::Lz4);
  std::vector<std::string> keys;
  for (const auto& item : items) keys.push_back(std::string(item.key.user_key.view()) + ":1");
  auto point_reads = [&] {
    for (const auto& item : items) {
      auto k = item.key.user_key.view();
      auto r = seg.get_with_hash(k, 5, bloom::BloomFilter::get_hash(k));
      ASSERT_TRUE(r && *r) << k;
      EXPECT_EQ((*r)->value.view(), item.value.view());
    }
  };
  std::size_t before = cache->len();
  point_reads();
  EXPECT_EQ(cache->len(), before + 3);
  EXPECT_EQ(drain(seg.range(SBound::unbounded(), SBound::unbounded()), std::string(100, 'f')),
            keys);
  auto mixed = drain(seg.range(SBound::included(s("key00000030")), SBound::unbounded()),
                     std::string(35, 'f') + std::string(35, 'b'));
  ASSERT_EQ(mixed.size(), 70u);
  EXPECT_EQ(mixed[34], "key00000064:1");
  EXPECT_EQ(mixed[35], "key00000099:1");
  auto backward = drain(seg.range(SBound::unbounded(), SBound::unbounded()), std::string(100, 'b'));
  EXPECT_EQ(backward, std::vector<std::string>(keys.rbegin(), keys.rend()));
  EXPECT_EQ(cache->len(), before + 3);
  point_reads();
  EXPECT_EQ(drain(seg.range(SBound::unbounded(), SBound::unbounded()), std::string(100, 'f')),
            keys);
}

// Entries of a mapped file's blocks stay readable after the segment's file is closed and removed.
TEST_P(SegmentTest, EntriesOutliveTheirFile) {
  Segment seg = write(1, hundred_byte_items(100), 4096);
  auto range = seg.range(SBound::unbounded(), SBound::unbounded());
  auto first = range.next();
  ASSERT_TRUE(first && *first);
  table->remove({0, seg.id()});
  std::filesystem::remove(path(1));
  EXPECT_EQ((*first)->key.user_key.view(), "key00000000");
  EXPECT_EQ((*first)->value.view(), std::string(80, 'v'));
}

// A segment keeps no share of the entries it was written from.
TEST_P(SegmentTest, KeepsNoShareOfItsEntries) {
  auto keeper = std::make_shared<std::string>("a-keyvz-key");
  std::weak_ptr<std::string> watch = keeper;
  brindle::Slice bytes = brindle::Slice::adopt(*keeper, keeper);
  keeper.reset();
  std::vector<InternalValue> items = {value("a", "v", 2), value("z", "v", 1)};
  items[0].key.user_key = bytes.sub(0, 5);
  items[0].value = bytes.sub(5, 1);
  items[1].key.user_key = bytes.sub(6, 5);
  bytes = {};
  Segment seg = write(1, items);
  items.clear();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(seg.metadata().key_range.min.view(), "a-key");
  EXPECT_EQ(seg.metadata().key_range.max.view(), "z-key");
}

TEST_P(SegmentTest, RecoverRefusesShortAndDamagedFiles) {
  write(1, hundred_byte_items(10));
  std::string good = read_all(path(1));
  auto recover_bytes = [&](std::string bytes) {
    {
      std::ofstream out(path(2), std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    return Segment::recover(files, path(2), 0, cache, table);
  };
  ASSERT_TRUE(recover_bytes(good));
  auto short_file = recover_bytes(good.substr(0, 255));
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().kind(), error::Error::Kind::Io);
  std::string bad = good;
  bad.back() = 1;
  EXPECT_EQ(recover_bytes(bad).error().to_string(), "Decode(InvalidHeader(\"SegmentTrailer\"))");
  bad = good;
  bad[bad.size() - 256 + 7] ^= 1;  // metadata_ptr off by one
  EXPECT_FALSE(recover_bytes(bad));
  bad = good;
  bad[bad.size() - 256 + 47] = 1;  // range tombstones
  EXPECT_FALSE(recover_bytes(bad));
  // Index blocks are read with the segment: a damaged one refuses the file, by the trailer's
  // checksum or, in a file of an earlier build, by the block's own header.
  bad = good;
  bad[(*Segment::recover(files, path(1), 0, cache, table)).inner()->offsets.index_block_ptr] ^= 1;
  EXPECT_EQ(recover_bytes(bad).error().kind(), error::Error::Kind::InvalidChecksum);
  EXPECT_EQ(recover_bytes(without_checksum(bad)).error().to_string(),
            "Decode(InvalidHeader(\"Block\"))");
}

// Everything a segment reads when it opens is covered by its trailer's checksum: one changed byte
// anywhere from the index blocks to the trailer's magic refuses the file, but for the zero bytes
// no reader looks at.
TEST_P(SegmentTest, TrailerChecksumCoversWhatOpeningReads) {
  write(1, hundred_byte_items(40));
  const std::string good = read_all(path(1));
  const trailer::Offsets o = offsets_of(good);
  ASSERT_NE(o.checksum, 0u);
  const std::size_t trailer_start = good.size() - trailer::TRAILER_SIZE;
  for (std::size_t at = o.index_block_ptr; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] ^= 0x10;
    write_file(path(1), bad);
    auto seg = Segment::recover(files, path(1), 0, cache, table);
    const bool unread = at >= trailer_start + 64 && at < good.size() - 4;
    EXPECT_EQ(seg.has_value(), unread) << "byte " << at - o.index_block_ptr << " after the data";
  }
}

// A file of an earlier build carries no checksum: its metadata is held to what the writer
// produces and to the file it is in. Each of these opened before and hid entries or misled
// compaction without an error.
TEST_P(SegmentTest, RecoverRefusesMetadataThatCannotDescribeItsFile) {
  write(1, hundred_byte_items(40));
  const std::string good = without_checksum(read_all(path(1)));
  const std::size_t meta = offsets_of(good).metadata_ptr;
  ASSERT_EQ(good.substr(meta + 111, 13), std::string("\0\x0bkey00000000", 13));
  struct Case {
    const char* what;
    std::size_t at;  // from the start of the metadata record
    char mask;
  };
  const Case cases[] = {
      {"lowest seqno above the highest", 95, 0x01},
      {"more keys than entries", 36, 0x01},
      {"no entries", 35, 40},  // 40 entries, the low byte
      {"more tombstones than entries", 44, 0x01},
      {"a range tombstone", 59, 0x01},
      {"more entries than its blocks can count", 28, 0x01},
      {"data region not where the trailer puts it", 67, 0x01},
      {"a data block the index does not list", 87, 0x02},
      {"an index block the top-level index does not list", 91, 0x02},
      {"key range reversed", 113 + 7, 0x08},                       // "key00008000"
      {"first key beyond the first block's last", 113 + 9, 0x02},  // "key00000020"
      {"last key not the last block's last", 126 + 10, 0x01},      // "key00000038"
  };
  write_file(path(1), good);
  ASSERT_TRUE(Segment::recover(files, path(1), 0, cache, table));
  for (const Case& c : cases) {
    std::string bad = good;
    bad[meta + c.at] ^= c.mask;
    write_file(path(1), bad);
    auto seg = Segment::recover(files, path(1), 0, cache, table);
    ASSERT_FALSE(seg) << c.what;
    EXPECT_EQ(seg.error().to_string(), "Decode(InvalidHeader(\"SegmentMetadata\"))") << c.what;
  }
}

TEST_P(SegmentTest, CorruptDataBlockIsAnErrorNotAnAnswer) {
  Segment seg = write(1, hundred_byte_items(10));
  std::string file = read_all(path(1));
  file[40] ^= 0x55;
  {
    std::ofstream out(path(1), std::ios::binary | std::ios::trunc);
    out << file;
  }
  auto r = seg.get_with_hash("key00000001", 5, bloom::BloomFilter::get_hash("key00000001"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Error::Kind::InvalidChecksum);
  // Both name the block, so that one damaged block is told from another.
  EXPECT_EQ(*r.error().file(), "segments/1");
  EXPECT_EQ(r.error().block(), 0u);
  auto range = seg.range(SBound::unbounded(), SBound::unbounded());
  auto item = range.next();
  ASSERT_TRUE(item);
  ASSERT_FALSE(*item);
  EXPECT_EQ(*item->error().file(), "segments/1");
  EXPECT_EQ(item->error().block(), 0u);
  // The damaged block is given up: the walk goes on after it, here to the end.
  while ((item = range.next())) EXPECT_TRUE(*item);
  // A range asked ahead at both ends meets the damage all the same when it is walked.
  auto asked = seg.range(SBound::unbounded(), SBound::unbounded());
  asked.prefetch_back();
  asked.prefetch_front();
  item = asked.next();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->error().kind(), error::Error::Kind::InvalidChecksum);
}

// Entries as "key:seqno", an error as "E", in key order whichever end they came from.
std::vector<std::string> walk(range::Range r, std::string_view pattern) {
  return testing::drain_items(r, pattern);
}

// A data block that cannot be read costs one error and its own entries, in every direction and
// range: the walk steps over it by the index and goes on.
TEST_P(SegmentTest, UnreadableDataBlockIsSteppedOverOnce) {
  auto items = two_versions_each(60);
  write(1, items, 1024);
  const std::string good = read_all(path(1));
  // Each opening of the file with a cache and table of its own, which the segment only points to.
  std::vector<std::shared_ptr<block_cache::BlockCache>> caches;
  std::vector<std::shared_ptr<descriptor_table::FileDescriptorTable>> tables;
  auto fresh = [&] {
    caches.push_back(block_cache::BlockCache::with_capacity_bytes(1 << 20));
    tables.push_back(descriptor_table::FileDescriptorTable::create(16, 2));
    tables.back()->insert(path(1), {0, 1}, files);
    return *Segment::recover(files, path(1), 0, caches.back(), tables.back());
  };
  Segment seg = fresh();
  const auto& index = *seg.inner()->block_index;
  std::vector<BlockOffset> offsets{0};
  while (auto next = index.data_block_after(offsets.back())) offsets.push_back(*next);
  ASSERT_GT(offsets.size(), 8u);
  ASSERT_EQ(index.data_block_before(offsets[3]), offsets[2]);
  ASSERT_FALSE(index.data_block_before(0));
  std::vector<std::string> all = walk(seg.range(SBound::unbounded(), SBound::unbounded()), "f");
  ASSERT_EQ(all.size(), 120u);

  // Damage to the payload, the magic or the stored length of a block in the middle, the first
  // and the last.
  struct Damage {
    std::size_t block;
    std::size_t at;  // from the block's header
  };
  // The entries each block holds, read before any damage.
  std::vector<std::set<std::string>> held;
  for (std::size_t b = 0; b < offsets.size(); ++b) {
    const BlockOffset end =
        b + 1 < offsets.size() ? offsets[b + 1] : seg.inner()->offsets.index_block_ptr;
    auto block = load_by_block_handle(seg.inner()->source(), offsets[b], end, false);
    ASSERT_TRUE(block);
    held.emplace_back();
    for (std::size_t i = 0; i < (*block)->size(); ++i) {
      auto e = (*block)->item(i);
      held.back().insert(std::string(e.key.user_key.view()) + ":" + std::to_string(e.key.seqno));
    }
  }
  for (Damage d : {Damage{4, 40}, Damage{4, 0}, Damage{4, 24}, Damage{0, 40},
                   Damage{offsets.size() - 1, 40}}) {
    const BlockOffset offset = offsets[d.block];
    const std::set<std::string>& lost = held[d.block];
    std::string bad = good;
    bad[offset + d.at] ^= 0x5a;
    write_file(path(1), bad);
    Segment damaged = fresh();
    // The error names the block stepped over, from either end.
    for (bool forward : {true, false}) {
      auto r = damaged.range(SBound::unbounded(), SBound::unbounded());
      while (auto item = forward ? r.next() : r.next_back()) {
        if (!*item) {
          EXPECT_EQ(item->error().block(), offset) << d.block << " " << forward;
        }
      }
    }

    auto expect = [&](std::string lo, std::string hi, const std::vector<std::string>& got,
                      const std::string& how) {
      std::vector<std::string> want;
      bool touched = false;
      for (const auto& e : all) {
        if (e.substr(0, 4) < lo || e.substr(0, 4) > hi) continue;
        if (lost.contains(e)) {
          touched = true;
        } else {
          want.push_back(e);
        }
      }
      auto entries = got;
      std::erase(entries, "E");
      std::sort(entries.begin(), entries.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(entries, want) << how;
      EXPECT_LE(std::ranges::count(got, "E"), 1) << how;
      if (touched) {
        EXPECT_EQ(std::ranges::count(got, "E"), 1) << how;
      }
    };
    for (std::string pattern : {"f", "b", "fb", "ffb", "fbbb", "bbbbbf"}) {
      std::string how =
          "block " + std::to_string(d.block) + "+" + std::to_string(d.at) + " " + pattern;
      expect("k000", "k999", walk(damaged.range(SBound::unbounded(), SBound::unbounded()), pattern),
             how);
      // Bounds inside the damaged block, around it, and beside it.
      std::string first = *lost.begin(), last = *lost.rbegin();
      for (auto [lo, hi] :
           std::vector<std::pair<std::string, std::string>>{{first.substr(0, 4), last.substr(0, 4)},
                                                            {first.substr(0, 4), "k059"},
                                                            {"k000", last.substr(0, 4)},
                                                            {"k000", "k059"},
                                                            {"k058", "k059"},
                                                            {"k000", "k001"}}) {
        expect(lo, hi,
               walk(damaged.range(SBound::included(s(lo)), SBound::included(s(hi))), pattern),
               how + " " + lo + ".." + hi);
      }
    }
  }

  // The header's link to the block before is not covered by the checksum, and not needed.
  std::string bad = good;
  bad[offsets[5] + 20] ^= 0x5a;
  write_file(path(1), bad);
  for (std::string pattern : {"b", "fb"}) {
    auto got = walk(fresh().range(SBound::unbounded(), SBound::unbounded()), pattern);
    std::sort(got.begin(), got.end());
    auto want = all;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << pattern;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, SegmentTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Mapped" : "Read"; });

}  // namespace
}  // namespace sedgeline::segment
