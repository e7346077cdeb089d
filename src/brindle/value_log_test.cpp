/*
 * Tests the value log through real files in a temporary folder. The fixture opens a log and
 * flushes blobs into segments, and the tests then compare the files with bytes built by hand, or
 * damage them and check which reads and opens fail, and how. The recovery tests start from a
 * folder with two registered segments, alter it and open it again. Many cases rest on byte
 * positions: a record of a 10-byte key and a 100-byte value takes 132 bytes, and the trailer takes
 * 256.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <functional>
#include <thread>

#include "brindle/brindle.h"
#include "testkit/bytes.h"
#include "testkit/files.h"

namespace brindle::brindle {
namespace {

namespace fs = std::filesystem;
using testkit::read_all;
using testkit::write_file;
using Kind = error::Error::Kind;
using handle::ValueHandle;

const std::string KEY1 = "0123456789";
const std::string KEY2 = "abcdefghij";
const std::string VALUE(100, 'v');

// Gives the low `width` bytes of `v`, highest byte first, as the files store integers: be(264, 2)
// is the bytes 01 08.
std::string be(std::uint64_t v, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// Spells out the expected record without using the writer, so that a change of format shows up as
// a difference. The checksum covers the key followed by the stored bytes, but neither length. The
// fixed parts take 8 + 8 + 2 + 4 = 22 bytes, so KEY1 with VALUE makes 132.
std::string record(std::string_view key, std::string_view stored) {
  std::string both = std::string(key) + std::string(stored);
  return std::string("VLGBLOB\x01", 8) + be(XXH3_64bits(both.data(), both.size()), 8) +
         be(key.size(), 2) + std::string(key) + be(stored.size(), 4) + std::string(stored);
}

// Stores "Z" and the value: enough to tell stored bytes from values.
class Tagging : public compression::Compressor {
 public:
  Result<std::optional<std::string>> compress(std::string_view value) const override {
    return "Z" + std::string(value);
  }
  // `max_size` limits the value without its tag: the 101 stored bytes of VALUE pass with a limit
  // of 100 and fail with 99. The empty check has to come first, since the next one reads byte 0.
  Result<Slice> decompress(Slice stored, std::uint64_t max_size) const override {
    if (stored.empty() || stored[0] != 'Z' || stored.size() - 1 > max_size) {
      return std::unexpected(error::Error::of_kind(Kind::Decompress));
    }
    return stored.sub(1, stored.size() - 1);
  }
};

class ValueLogTest : public ::testing::Test {
 public:
  testkit::TempDir dir;
  // Built from `dir`, so it must be declared after it. Tests that run several cases point it at a
  // new folder for each one, and the helpers below follow.
  fs::path folder = dir.path() / "blobs";

  // Makes a new cache at each call. Tests that change a file between reads pass 0, so that a read
  // has to go to the file.
  Config config(std::uint64_t cache_bytes = 1 << 20) {
    Config c;
    c.blob_cache = blob_cache::BlobCache::with_capacity_bytes(cache_bytes);
    return c;
  }
  // Throws on failure because gtest's ASSERT macros only work in functions that return void.
  ValueLog open(Config c) {
    auto v = ValueLog::open(folder, std::move(c));
    if (!v) throw std::runtime_error(v.error().to_string());
    return *v;
  }
  ValueLog open() { return open(config()); }
  fs::path segment_file(std::uint64_t id) const { return folder / "segments" / std::to_string(id); }

  // One flush: writes the blobs, registers them, returns their handles.
  std::vector<ValueHandle> flush(const ValueLog& log,
                                 const std::vector<std::pair<std::string, std::string>>& blobs) {
    auto w = log.get_writer();
    if (!w) throw std::runtime_error(w.error().to_string());
    std::vector<ValueHandle> handles;
    for (const auto& [k, v] : blobs) {
      // The handle is taken before the write because it names the place where the next record
      // goes; afterwards it would name the record after this one.
      handles.push_back(w->get_next_value_handle());
      if (auto r = w->write(k, v); !r) throw std::runtime_error(r.error().to_string());
    }
    // Until the writer is registered, its segments are on no list and the handles cannot be read.
    if (auto r = log.register_writer(std::move(*w)); !r) {
      throw std::runtime_error(r.error().to_string());
    }
    return handles;
  }
  // Asking is not free: the writer made here draws the id and leaves its file in the folder
  // unregistered, so a second call gives a higher id.
  std::uint64_t next_segment_id(const ValueLog& log) {
    return log.get_writer()->get_next_value_handle().segment_id;
  }
};

TEST_F(ValueLogTest, FilesAreWrittenByteForByte) {
  ValueLog log = open();
  EXPECT_EQ(read_all(folder / ".vlog"), std::string("VLG\x01", 4));
  // A new manifest is only a count of zero.
  EXPECT_EQ(read_all(folder / "vlog_manifest"), std::string(8, '\0'));

  auto handles = flush(log, {{KEY1, VALUE}, {KEY2, VALUE}});
  ASSERT_EQ(handles, (std::vector<ValueHandle>{{0, 0}, {0, 132}}));
  EXPECT_EQ(handles[1].debug_string(), "ValueHandle { segment_id: 0, offset: 132 }");

  // The metadata record holds the item count, the stored and the unstored totals, then the first
  // and last key, each after a two-byte length. That is 8 + 3 * 8 + 2 * 12 = 56 bytes.
  std::string metadata = std::string("VLOGSMD\x01", 8) + be(2, 8) + be(200, 8) + be(200, 8) +
                         be(10, 2) + KEY1 + be(10, 2) + KEY2;
  // The trailer starts with the metadata's offset, 2 * 132 = 264, and is padded so that its magic
  // ends a block of 8 + 240 + 8 = 256 bytes.
  std::string trailer = be(264, 8) + std::string(240, '\0') + std::string("VLOGTRL\x01", 8);
  std::string file = read_all(segment_file(0));
  EXPECT_EQ(record(KEY1, VALUE).size(), 132u);
  EXPECT_EQ(testkit::hex(file),
            testkit::hex(record(KEY1, VALUE) + record(KEY2, VALUE) + metadata + trailer));
  // One segment is registered, and its id is 0.
  EXPECT_EQ(read_all(folder / "vlog_manifest"), be(1, 8) + be(0, 8));

  for (const auto& h : handles) {
    auto v = log.get_with_prefetch(h);
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((*v)->view(), VALUE);
  }
}

TEST_F(ValueLogTest, CompressedRecordsCountTheirStoredBytes) {
  Config c = config();
  c.compression = std::make_shared<Tagging>();
  ValueLog log = open(std::move(c));
  auto handles = flush(log, {{KEY1, VALUE}, {KEY2, "w"}});
  // The tag adds one byte to the first record: 22 + 10 + 101 = 133.
  EXPECT_EQ(handles[1].offset, 133u);
  std::string file = read_all(segment_file(0));
  EXPECT_EQ(file.substr(0, 133), record(KEY1, "Z" + VALUE));
  auto meta = log.manifest().get_segment(0)->meta;
  // Stored sizes include the tags, 101 + 2 = 103, while the uncompressed total is 100 + 1 = 101.
  // Keys and record headers count in neither.
  EXPECT_EQ(meta.compressed_bytes, 103u);
  EXPECT_EQ(meta.total_uncompressed_bytes, 101u);
  // A value that would expand beyond what the index entry says is damage.
  auto r = log.get_with_prefetch(handles[0], 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Decompress);
  EXPECT_EQ(**log.get_with_prefetch(handles[0], 100), Slice::from(VALUE));
  EXPECT_EQ(**log.get_with_prefetch(handles[1]), Slice::from("w"));
}

TEST_F(ValueLogTest, ReadsThatFindNoBlobOrABadOne) {
  ValueLog log = open(config(0));
  auto handles = flush(log, {{KEY1, VALUE}, {KEY2, VALUE}});
  // Flip one value byte of the second record.
  std::string file = read_all(segment_file(0));
  // The value starts 32 bytes into its record, after 18 bytes of header, the 10-byte key and the
  // 4-byte length, so byte 50 lies in the value and the framing stays whole.
  file[132 + 50] ^= 1;
  write_file(segment_file(0), file);

  struct Case {
    const char* name;
    ValueHandle handle;
    std::optional<Kind> error;  // none: absent
  };
  // Offset 264 is where the metadata record starts, which reads as absent rather than as damage.
  // Offset 300 falls inside that record, as 40 falls inside the first blob, and there no blob
  // magic is found. Segment 1 was never registered, so it is absent as well.
  for (const auto& c : std::vector<Case>{
           {"metadata offset", {0, 264}, {}},
           {"unregistered segment", {1, 0}, {}},
           {"inside a record", {0, 40}, Kind::Decode},
           {"past the data region", {0, 300}, Kind::Decode},
           {"bytes not matching their checksum", {0, 132}, Kind::InvalidChecksum},
       }) {
    auto r = log.get_with_prefetch(c.handle);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_FALSE(*r) << c.name;
    }
  }
  // The message names the file relative to the log's folder, not by its full path.
  auto decode = log.get_with_prefetch({0, 40});
  EXPECT_EQ(decode.error().to_string(), "Decode(InvalidHeader(\"Blob\")): segments/0");
}

// A registered file cut short afterwards: where the cut lies decides between absent and an
// I/O error.
TEST_F(ValueLogTest, ReadsOfATruncatedFile) {
  ValueLog log = open(config(0));
  flush(log, {{KEY1, VALUE}});
  const std::string file = read_all(segment_file(0));
  struct Case {
    std::size_t cut;
    bool io_error;  // else absent
  };
  // The parts of the record decide the outcome. Bytes 0 to 7 are the magic, 18 to 27 the key and
  // 32 to 131 the value: a cut that leaves one of these short is an end-of-file error. Bytes 8 to
  // 17 hold the checksum and key length, and 28 to 31 the value length: a cut there reads as
  // absent. So 17 is absent, 20 an error, 31 absent again and 32 an error.
  for (const auto& c : std::vector<Case>{{0, true},
                                         {5, true},
                                         {8, false},
                                         {12, false},
                                         {17, false},
                                         {20, true},
                                         {28, false},
                                         {31, false},
                                         {32, true},
                                         {131, true}}) {
    // Each cut is made from the full copy, so the cases do not build on one another.
    write_file(segment_file(0), file.substr(0, c.cut));
    auto r = log.get_with_prefetch({0, 0});
    if (c.io_error) {
      ASSERT_FALSE(r) << c.cut;
      EXPECT_EQ(r.error().kind, Kind::Io) << c.cut;
      EXPECT_TRUE(r.error().io.is_eof()) << c.cut;
    } else {
      ASSERT_TRUE(r) << c.cut << ": " << r.error().to_string();
      EXPECT_FALSE(*r) << c.cut;
    }
  }
}

// Large records are read in one call when the reader knows the value's size; whatever that read
// cannot vouch for (a long key, a value larger than said, a cut file, bad bytes) reads and fails
// as any record does.
TEST_F(ValueLogTest, LargeRecordsReadWholeOrAsAnyOther) {
  const std::string big(40000, 'b');
  const std::string long_key(1000, 'k');
  struct Case {
    const char* name;
    std::string key;
    // The size the reader is told to expect, which need not be the true one.
    std::uint64_t said_size;
    std::function<void(std::string& file)> damage;
    std::optional<Kind> error;
  };
  // Without a compressor the size said is a hint and not a limit: a value of 40000 bytes said to
  // have 10000 is still returned whole. With KEY1 the value spans bytes 32 to 40031, so both the
  // flipped byte 30000 and the cut at 20000 hit the value, not the header.
  for (const auto& c : std::vector<Case>{
           {"whole", KEY1, big.size(), nullptr, {}},
           {"long key", long_key, big.size(), nullptr, {}},
           {"value larger than said", KEY1, 10000, nullptr, {}},
           {"size unknown", KEY1, ~0ull, nullptr, {}},
           {"bad byte", KEY1, big.size(), [](std::string& f) { f[30000] ^= 1; },
            Kind::InvalidChecksum},
           {"cut inside the value", KEY1, big.size(), [](std::string& f) { f.resize(20000); },
            Kind::Io},
       }) {
    testkit::TempDir d;
    // A new folder for each case makes its only segment number 0 again, which the damage below
    // relies on.
    folder = d.path() / "blobs";
    ValueLog log = open(config(0));
    auto handles = flush(log, {{c.key, big}});
    // An empty std::function tests false, so the cases without damage read the file as it was
    // written.
    if (c.damage) {
      std::string file = read_all(segment_file(0));
      c.damage(file);
      write_file(segment_file(0), file);
    }
    auto r = log.get_with_prefetch(handles[0], c.said_size);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.error) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_TRUE(r && *r) << c.name;
      EXPECT_EQ((*r)->view(), big) << c.name;
    }
  }
}

TEST_F(ValueLogTest, SecondReadIsServedByTheCacheOfThisLog) {
  auto cache = blob_cache::BlobCache::with_capacity_bytes(1 << 20);
  Config c = config();
  c.blob_cache = cache;
  ValueLog log = open(c);
  auto handles = flush(log, {{KEY1, VALUE}});
  // This read fills the cache that the second one is served from.
  ASSERT_EQ(**log.get_with_prefetch(handles[0]), Slice::from(VALUE));
  std::string file = read_all(segment_file(0));
  // Byte 40 lies in the value, so any read that went to the file would now fail its checksum. The
  // next read succeeding shows that it did not.
  file[40] ^= 1;
  write_file(segment_file(0), file);
  EXPECT_EQ(**log.get_with_prefetch(handles[0]), Slice::from(VALUE));
  // Another value log sharing the cache has entries of its own.
  ValueLog reopened = open(c);
  EXPECT_NE(reopened.id(), log.id());
  // The handle is the same and so is the cache, but the log's id differs. The read therefore
  // misses the cache, goes to the file and meets the flipped byte.
  auto r = reopened.get_with_prefetch(handles[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::InvalidChecksum);
}

TEST_F(ValueLogTest, FilesRotateAtTheTargetSize) {
  Config c = config();
  // Two records make 264 bytes, still below the target, and the third brings the file to 396. The
  // size is looked at after a record is written, so a file may pass the target by part of a
  // record.
  c.segment_size_bytes = 300;
  ValueLog log = open(c);
  auto handles = flush(log, {{KEY1, VALUE}, {KEY1, VALUE}, {KEY1, VALUE}, {KEY2, VALUE}});
  // The third record takes the first file past the target: the fourth starts the next file.
  EXPECT_EQ(handles, (std::vector<ValueHandle>{{0, 0}, {0, 132}, {0, 264}, {1, 0}}));
  EXPECT_EQ(log.manifest().list_segment_ids(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(log.manifest().get_segment(0)->meta.item_count, 3u);

  // A file started after the last record is empty, and goes at registration; so does the one
  // file of a flush without blobs. Neither id is drawn again.
  flush(log, {{KEY1, VALUE}, {KEY1, VALUE}, {KEY1, VALUE}});
  EXPECT_FALSE(fs::exists(segment_file(3)));
  // The junk shows whether the manifest gets written again: registering a writer without blobs
  // adds no segment, yet the comparison below finds the list without the junk.
  write_file(folder / "vlog_manifest", read_all(folder / "vlog_manifest") + "junk");
  auto w = log.get_writer();
  EXPECT_TRUE(fs::exists(segment_file(4)));
  ASSERT_TRUE(log.register_writer(std::move(*w)));
  EXPECT_FALSE(fs::exists(segment_file(4)));
  // Three segments are listed, 0 and 1 from the first flush and 2 from the second. The empty files
  // 3 and 4 never got onto the list.
  EXPECT_EQ(read_all(folder / "vlog_manifest"), be(3, 8) + be(0, 8) + be(1, 8) + be(2, 8));
  EXPECT_EQ(next_segment_id(log), 5u);

  // The probe's writer left file 5, which no list names: deleted by the open, its id is still not
  // drawn again.
  ValueLog reopened = open();
  EXPECT_FALSE(fs::exists(segment_file(5)));
  EXPECT_EQ(next_segment_id(reopened), 6u);
  for (const auto& h : handles) EXPECT_EQ(**reopened.get_with_prefetch(h), Slice::from(VALUE));
}

TEST_F(ValueLogTest, ConcurrentFlushesAllBecomeReadable) {
  ValueLog log = open();
  // Sized before the threads start, so each thread appends to a vector of its own and the handles
  // need no lock.
  std::vector<std::vector<ValueHandle>> handles(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto h = flush(log, {{"k" + std::to_string(t), std::to_string(i)}});
        handles[t].push_back(h[0]);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Opening again takes the list from disk, so a registration overwritten by another thread's
  // would show up as fewer than 4 * 5 = 20 segments.
  ValueLog reopened = open();
  EXPECT_EQ(reopened.manifest().list_segment_ids().size(), 20u);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 5; ++i) {
      auto v = reopened.get_with_prefetch(handles[t][i]);
      ASSERT_TRUE(v && *v);
      EXPECT_EQ((*v)->view(), std::to_string(i));
    }
  }
}

class RecoveryTest : public ValueLogTest {
 public:
  // A value log with registered segments 0 and 1.
  void SetUp() override {
    // The log is local, so the tests open the folder from what is on disk.
    ValueLog log = open();
    flush(log, {{KEY1, VALUE}});
    flush(log, {{KEY2, VALUE}});
  }
  // Overwrites `bytes.size()` bytes, starting `from_end` bytes before the end, and keeps the
  // file's length as long as `from_end` is at least that size. Counting from the end reaches the
  // trailer and metadata without knowing how long the records are.
  void patch(const fs::path& p, std::size_t from_end, std::string_view bytes) {
    std::string file = read_all(p);
    file.replace(file.size() - from_end, bytes.size(), bytes);
    write_file(p, file);
  }
};

TEST_F(RecoveryTest, BrokenFoldersFailTheOpen) {
  struct Case {
    const char* name;
    std::function<void(RecoveryTest&)> damage;
    Kind kind;
    std::string message;
  };
  // Each segment here has one record of 132 bytes, 56 of metadata and 256 of trailer. So 256 from
  // the end is the trailer's metadata offset, 256 + 56 the first byte of the metadata magic, and
  // 256 + 12 the length of the last key, which then claims 65535 bytes. The 255-byte file is one
  // byte short of a trailer.
  for (const auto& c : std::vector<Case>{
           {"three-byte marker", [](auto& t) { write_file(t.folder / ".vlog", "VLG"); },
            Kind::InvalidVersion, "InvalidVersion: .vlog"},
           {"marker of version 2",
            [](auto& t) { write_file(t.folder / ".vlog", std::string("VLG\x02", 4)); },
            Kind::InvalidVersion, "InvalidVersion(2): .vlog"},
           {"manifest shorter than its count",
            [](auto& t) { write_file(t.folder / "vlog_manifest", be(3, 8) + be(0, 8) + be(1, 8)); },
            Kind::Io, "Io(unexpected end of file: failed to fill whole buffer): vlog_manifest"},
           {"manifest of a huge count",
            [](auto& t) { write_file(t.folder / "vlog_manifest", be(~0ull, 8) + be(0, 8)); },
            Kind::Io, "Io(unexpected end of file: failed to fill whole buffer): vlog_manifest"},
           {"listed file missing", [](auto& t) { fs::remove(t.segment_file(1)); }, Kind::Io, ""},
           {"file shorter than a trailer",
            [](auto& t) { write_file(t.segment_file(1), std::string(255, '\0')); }, Kind::Io, ""},
           {"trailer magic", [](auto& t) { t.patch(t.segment_file(1), 1, "\x02"); }, Kind::Decode,
            "Decode(InvalidHeader(\"SegmentTrailer\")): segments/1"},
           {"metadata magic", [](auto& t) { t.patch(t.segment_file(0), 256 + 56, "X"); },
            Kind::Decode, "Decode(InvalidHeader(\"SegmentMetadata\")): segments/0"},
           {"metadata offset past the trailer",
            [](auto& t) { t.patch(t.segment_file(0), 256, be(1 << 20, 8)); }, Kind::Io,
            "Io(unexpected end of file: failed to fill whole buffer): segments/0"},
           {"metadata keys cut short",
            [](auto& t) { t.patch(t.segment_file(0), 256 + 12, be(0xffff, 2)); }, Kind::Io,
            "Io(unexpected end of file: failed to fill whole buffer): segments/0"},
       }) {
    testkit::TempDir d;
    folder = d.path() / "blobs";
    // gtest has run this once for the fixture's own folder; each case needs its two segments again
    // in the new one.
    SetUp();
    // Unlisted, left by an interrupted flush: a failed open deletes nothing.
    write_file(segment_file(7), "left");
    c.damage(*this);
    auto r = ValueLog::open(folder, config());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().to_string();
    // Cases with an empty message compare only the kind of error.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().to_string(), c.message) << c.name;
    }
    EXPECT_TRUE(fs::exists(segment_file(7))) << c.name;
  }
}

// No id found in the folder is given out again, listed or not: an unlisted segment is deleted only
// once the whole open has worked (the value log's is one part of a keyspace's), and a new segment
// under its name would be deleted with it.
TEST_F(RecoveryTest, NextSegmentIdFollowsTheHighestFound) {
  struct Case {
    std::vector<std::uint64_t> listed;  // of the segments 0 and 1, and 7 when `seven`
    bool seven;
    std::uint64_t next;
  };
  // Without segment 7 the highest id found is 1, so the next is 2 even when the manifest lists
  // nothing. With it the next is 8, whether 7 is listed or not.
  for (const auto& c :
       std::vector<Case>{{{}, false, 2}, {{1, 0}, false, 2}, {{0}, true, 8}, {{0, 7}, true, 8}}) {
    testkit::TempDir d;
    folder = d.path() / "blobs";
    SetUp();
    if (c.seven) {
      // A copy is a valid segment under any number, since neither metadata nor trailer holds the
      // id, so the case that lists 7 can open.
      fs::copy_file(segment_file(1), segment_file(7), fs::copy_options::overwrite_existing);
    }
    std::string manifest = be(c.listed.size(), 8);
    for (auto id : c.listed) manifest += be(id, 8);
    // The count says how many ids to read, and bytes after them do not matter.
    write_file(folder / "vlog_manifest", manifest + "ignored");
    ValueLog log = open();
    EXPECT_EQ(next_segment_id(log), c.next);
    EXPECT_EQ(log.manifest().list_segment_ids().size(), c.listed.size());
  }
}

TEST_F(RecoveryTest, UnlistedEntriesGoWithoutFollowingLinks) {
  fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "inner");
  write_file(outside / "inner" / "precious", "x");
  fs::path segments = folder / "segments";
  fs::create_directories(segments / "5" / "deep");
  write_file(segments / "5" / "deep" / "f", "y");
  // One link lies inside a folder that is to be deleted and the other is itself an entry named by
  // an id. Both lead to `outside`, so a removal that followed either would take the file there.
  fs::create_directory_symlink(outside, segments / "5" / "link");
  fs::create_directory_symlink(outside, segments / "6");
  write_file(segments / "7", "left by an interrupted flush");
  fs::create_directories(segments / "not-an-id");
  // "01" is a number but not the way an id is written, so it is left alone like any other foreign
  // name.
  fs::create_directories(segments / "01");

  ValueLog log = open();
  // symlink_status looks at the entry itself. A plain exists would follow a link, and one whose
  // target was gone would wrongly pass as deleted.
  for (const char* gone : {"5", "6", "7"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(segments / gone))) << gone;
  for (const char* kept : {"0", "1", "not-an-id", "01"})
    EXPECT_TRUE(fs::exists(segments / kept)) << kept;
  EXPECT_EQ(read_all(outside / "inner" / "precious"), "x");
  // The cleanup leaves the listed segments readable: this is the first record of segment 1.
  EXPECT_EQ(**log.get_with_prefetch({1, 0}), Slice::from(VALUE));
}

}  // namespace
}  // namespace brindle::brindle
