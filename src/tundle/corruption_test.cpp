// Damaged database files: every kind of file the database keeps, with a byte changed, ends in a
// refusal that names the file or in an open database that serves only what it could verify and
// says when it could not read something. Never a hang (a watchdog fails the test), never a
// crash, never rows that are silently missing or wrong.

#include <gtest/gtest.h>

#include <map>

#include "sedgeline/segment/segment.h"
#include "testkit/bytes.h"
#include "testkit/files.h"
#include "testkit/watchdog.h"
#include "tundle/flush_testing.h"
#include "tundle/partition/flushed.h"
#include "tundle/partition/partition.h"
#include "tundle/test_util.h"

namespace tundle::corruption_test {
namespace {

namespace fs = std::filesystem;
using testing::flush_and_compact;
using testing::unwrap;
using testkit::TempDir;
using tx::keyspace::TransactionalKeyspace;
using tx::partition::TransactionalPartitionHandle;
using Rows = std::map<std::string, std::string>;
using sedgeline::SeqNo;

TransactionalKeyspace open(const fs::path& p) {
  return unwrap(TransactionalKeyspace::open(testing::test_config(p)));
}

void commit(TransactionalKeyspace& ks, const TransactionalPartitionHandle& p, const Rows& rows) {
  auto tx = ks.write_tx();
  for (const auto& [k, v] : rows) tx.insert(p, k, v);
  unwrap(std::move(tx).commit([](auto) {}));
}

Rows numbered(std::string_view prefix, int count, std::size_t size) {
  Rows rows;
  for (int i = 0; i < count; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%.4s%04d", prefix.data(), i);
    rows[key] = testkit::noise(size, static_cast<std::uint64_t>(i) + size);
  }
  return rows;
}

// A database with flushed segments (and their markers), a value log, a sealed journal and an
// active one; what each partition holds.
struct CorruptionFixture {
  TempDir dir;
  std::map<std::string, Rows> model;

  CorruptionFixture() {
    auto ks = open(dir.path());
    auto plain = unwrap(ks.open_partition("plain"));
    auto blob = unwrap(ks.open_partition("blob", testing::blob_options(1024)));
    Rows on_disk = numbered("disk", 300, 100);
    commit(ks, plain, on_disk);
    flush_and_compact(ks, plain);
    Rows blobs = numbered("blob", 20, 3000);
    commit(ks, blob, blobs);
    flush_and_compact(ks, blob);
    // Sealed journal: written, not flushed.
    Rows sealed = numbered("seal", 50, 100);
    commit(ks, plain, sealed);
    EXPECT_TRUE(unwrap(plain.inner().rotate_memtable()));
    Rows active = numbered("actv", 20, 100);
    commit(ks, plain, active);
    // A second batch behind it: damage to the first is no torn tail.
    Rows newest = numbered("newt", 10, 100);
    commit(ks, plain, newest);
    for (const Rows* r : {&on_disk, &sealed, &active, &newest}) {
      model["plain"].insert(r->begin(), r->end());
    }
    model["blob"] = blobs;
  }

  fs::path path(std::string_view rel) const { return dir.path() / rel; }
  fs::path first_in(std::string_view folder) const {
    fs::path first;
    for (const auto& e : fs::directory_iterator(path(folder))) {
      if (first.empty() || e.path() < first) first = e.path();
    }
    return first;
  }
};

// The offsets in a segment file's trailer.
sedgeline::segment::trailer::Offsets trailer_of(const fs::path& segment) {
  const std::string bytes = testkit::read_all(segment);
  sedgeline::coding::ByteReader r(std::string_view(bytes).substr(bytes.size() - 256));
  auto offsets = sedgeline::segment::trailer::Offsets::decode_from(r);
  EXPECT_TRUE(offsets && offsets->bloom_ptr != 0) << segment;
  return offsets.value_or(sedgeline::segment::trailer::Offsets{});
}

void flip(const fs::path& file, std::size_t at, char mask = 0x10) {
  std::string bytes = testkit::read_all(file);
  ASSERT_LT(at, bytes.size()) << file;
  bytes[at] ^= mask;
  testkit::write_file(file, bytes);
}

// Every row the partition yields or finds is the stored one; a row that is neither yielded nor
// found is accounted for by an error. The number of errors met.
std::size_t expect_verified(const TransactionalKeyspace& ks, const TransactionalPartitionHandle& p,
                            const Rows& model) {
  std::size_t errors = 0;
  auto tx = ks.read_tx();
  Rows walked;
  for (bool forward : {true, false}) {
    auto it = tx.iter(p);
    while (auto item = forward ? it.next() : it.next_back()) {
      if (!*item) {
        ++errors;
        continue;
      }
      std::string k((*item)->first.view()), v((*item)->second.view());
      EXPECT_EQ(model.contains(k) ? model.at(k) : "(not stored)", v) << k;
      walked[k] = v;
    }
  }
  for (const auto& [k, v] : model) {
    auto got = tx.get(p, k);
    if (!got) {
      ++errors;
      continue;
    }
    EXPECT_TRUE(*got) << k << " silently missing";
    if (*got) {
      EXPECT_EQ(std::string((*got)->view()), v) << k;
    }
    if (!walked.contains(k)) {
      EXPECT_GT(errors, 0u) << k << " not walked, and no error said why";
    }
  }
  return errors;
}

TEST(Corruption, EveryKindOfFileRefusesNamingItOrServesOnlyVerifiedData) {
  struct Case {
    const char* what;
    std::function<void(const CorruptionFixture&)> damage;
    const char* refusal;  // the file the refusal names; null: the database opens
    // It opens and serves every row: the damage cost nothing.
    bool served_whole = false;
    // It opens, writes this to standard error, and serves every row but those of the newest
    // batch, which the damage cut short.
    const char* warning = nullptr;
  };
  auto segment_of = [](const CorruptionFixture& f) {
    return f.first_in("partitions/plain/segments");
  };
  const Case cases[] = {
      {"version", [](const CorruptionFixture& f) { flip(f.path("version"), 3, 0x04); }, "version"},
      {"partition config",
       [](const CorruptionFixture& f) { flip(f.path("partitions/plain/config"), 5, 0x02); },
       "partitions/plain/config"},
      {"partition config, a setting that decodes either way",
       [](const CorruptionFixture& f) { flip(f.path("partitions/plain/config"), 7, 0x40); },
       "partitions/plain/config of table plain: Storage(InvalidChecksum("},
      {"manifest", [](const CorruptionFixture& f) { flip(f.path("partitions/plain/manifest"), 1); },
       "partitions/plain/manifest"},
      {"levels",
       [](const CorruptionFixture& f) { flip(f.path("partitions/plain/levels"), 4, 0x40); },
       "partitions/plain/levels"},
      {"segment data block", [&](const CorruptionFixture& f) { flip(segment_of(f), 100, 0xff); },
       nullptr},
      {"segment index block",
       [&](const CorruptionFixture& f) {
         const fs::path file = segment_of(f);
         auto seg = sedgeline::segment::Segment::recover(
             fsio::os(), file, 0, sedgeline::block_cache::BlockCache::with_capacity_bytes(0),
             sedgeline::descriptor_table::FileDescriptorTable::create(4, 1));
         ASSERT_TRUE(seg);
         flip(file, seg->inner()->offsets.index_block_ptr + 40);
       },
       "partitions/plain/segments/"},
      {"segment trailer offsets",
       [&](const CorruptionFixture& f) {
         const fs::path file = segment_of(f);
         flip(file, fs::file_size(file) - 256 + 31, 0x08);  // bloom_ptr
       },
       "partitions/plain/segments/"},
      {"segment metadata, lowest seqno",
       [&](const CorruptionFixture& f) {
         const fs::path file = segment_of(f);
         flip(file, trailer_of(file).metadata_ptr + 95, 0x01);
       },
       "partitions/plain/segments/"},
      {"bloom filter bits",
       [&](const CorruptionFixture& f) {
         const fs::path file = segment_of(f);
         const auto t = trailer_of(file);
         flip(file, (t.bloom_ptr + 22 + t.metadata_ptr) / 2, 0xff);
       },
       "partitions/plain/segments/"},
      {"bloom filter probe count",
       [&](const CorruptionFixture& f) {
         const fs::path file = segment_of(f);
         flip(file, trailer_of(file).bloom_ptr + 21, 0x01);
       },
       "partitions/plain/segments/"},
      {"sealed journal",
       [](const CorruptionFixture& f) {
         fs::path sealed;
         for (const auto& e : fs::directory_iterator(f.path("journals"))) {
           if (e.path().extension() == ".sealed") sealed = e.path();
         }
         ASSERT_FALSE(sealed.empty());
         flip(sealed, 200);  // inside its one batch
       },
       "journals/"},
      {"active journal, its first batch",
       [](const CorruptionFixture& f) { flip(f.path("journals/3"), 200); },
       "reading journals/3: JournalRecovery(ChecksumMismatch at offset 0)"},
      // Cut from outside inside the key of the sixth row of its newest batch. A batch of 20 rows
      // of "plain" ends at 15 + 20 * (9 + 5 + 8 + 100) + 13 = 2468; a key starts 10 bytes into its
      // row, after the tag, value type, name and key length.
      {"active journal cut short",
       [](const CorruptionFixture& f) {
         fs::resize_file(f.path("journals/3"), 2468 + 15 + 5 * 122 + 10 + 8);
       },
       nullptr, false,
       "tundle: WARN journal journals/3 ends inside the batch at offset 2468, which is cut away: "
       "that batch and anything written after it are not in the file\n"},
      {"flushed marker",
       [](const CorruptionFixture& f) { flip(f.path("partitions/plain/flushed"), 7); },
       "partitions/plain/flushed"},
      {"unchecked flushed marker of an earlier build",
       [](const CorruptionFixture& f) {
         // One bit up (0 to 2): it claims the sealed journal's batch flushed, which is not.
         const fs::path marker = f.path("partitions/plain/flushed");
         auto m = partition::flushed::decode(testkit::read_all(marker));
         ASSERT_TRUE(m && m->seqno == 0);
         testkit::write_file(marker, std::string("TND\x02\0\0\0\0\0\0\0\x02", 12));
       },
       nullptr, true},
      {"value log segment",
       [](const CorruptionFixture& f) {
         const fs::path file = f.first_in("partitions/blob/blobs/segments");
         flip(file, fs::file_size(file) / 2, 0x01);
       },
       nullptr},
      {"value log marker",
       [](const CorruptionFixture& f) { flip(f.path("partitions/blob/blobs/.vlog"), 3); },
       "partitions/blob/blobs of table blob: Storage(ValueLog(InvalidVersion"},
      {"value log manifest",
       [](const CorruptionFixture& f) {
         flip(f.path("partitions/blob/blobs/vlog_manifest"), 7, 0x20);
       },
       "partitions/blob/blobs of table blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CorruptionFixture f;
    ASSERT_NO_FATAL_FAILURE(c.damage(f));
    testkit::Watchdog watchdog(c.what);
    ::testing::internal::CaptureStderr();
    auto ks = TransactionalKeyspace::open(testing::test_config(f.dir.path()));
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, c.warning != nullptr ? c.warning : "");
    if (c.refusal != nullptr) {
      ASSERT_FALSE(ks) << "opened";
      EXPECT_NE(ks.error().to_string().find(c.refusal), std::string::npos)
          << ks.error().to_string();
      continue;
    }
    ASSERT_TRUE(ks) << ks.error().to_string();
    std::map<std::string, Rows> served = f.model;
    if (c.warning != nullptr) {
      std::erase_if(served["plain"], [](const auto& row) { return row.first.starts_with("newt"); });
    }
    std::size_t errors = 0;
    for (const auto& [name, rows] : served) {
      errors += expect_verified(*ks, unwrap(ks->open_partition(name)), rows);
    }
    if (c.served_whole || c.warning != nullptr) {
      EXPECT_EQ(errors, 0u);
    } else {
      EXPECT_GT(errors, 0u) << "the damage went unnoticed";
    }
  }
}

// The marker's bytes: every cut and every changed bit of a current marker is refused; an
// unchecked one of earlier builds is still read, as unchecked.
TEST(FlushedMarker, EncodingAndEveryDamagedForm) {
  const std::string good = partition::flushed::encode(0x0102030405060708);
  ASSERT_EQ(good.size(), partition::flushed::SIZE);
  EXPECT_EQ(good.substr(0, 12), std::string("TND\x03\x01\x02\x03\x04\x05\x06\x07\x08", 12));
  auto m = unwrap(partition::flushed::decode(good));
  EXPECT_EQ(m.seqno, 0x0102030405060708u);
  EXPECT_TRUE(m.checked);
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(partition::flushed::decode(good.substr(0, n))) << n;
  }
  EXPECT_FALSE(partition::flushed::decode(good + "x"));
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    std::string bad = good;
    bad[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    EXPECT_FALSE(partition::flushed::decode(bad)) << bit;
  }
  const std::string old("TND\x02\0\0\0\0\0\0\0\x2a", 12);
  m = unwrap(partition::flushed::decode(old));
  EXPECT_EQ(m.seqno, 42u);
  EXPECT_FALSE(m.checked);
  EXPECT_FALSE(partition::flushed::decode(old + "x"));
  EXPECT_FALSE(partition::flushed::decode(std::string("TND\x01", 4) + old.substr(4)));
}

// A marker above the highest seqno the database holds, while the journals hold batches, is one
// no write ever had: trusted, it would have replay leave out most of the table and give new
// writes seqnos near 2^32.
TEST(FlushedMarker, OneAboveWhatTheDatabaseHoldsRefusesTheOpen) {
  TempDir dir;
  SeqNo flushed_up_to = 0;
  {
    auto ks = open(dir.path());
    auto topics = unwrap(ks.open_partition("topics"));
    commit(ks, topics, numbered("flsh", 40, 50));
    flush_and_compact(ks, topics);
    flushed_up_to = *topics.inner().flushed_seqno();
    for (int batch = 0; batch < 10; ++batch) commit(ks, topics, numbered("late", 10 + batch, 50));
    ASSERT_TRUE(unwrap(topics.inner().rotate_memtable()));
  }
  bool sealed = false;
  for (const auto& e : fs::directory_iterator(dir.path() / "journals")) {
    sealed = sealed || e.path().extension() == ".sealed";
  }
  ASSERT_TRUE(sealed);
  testkit::write_file(dir.path() / "partitions/topics/flushed",
                      partition::flushed::encode(flushed_up_to + (SeqNo{1} << 32)));
  auto ks = TransactionalKeyspace::open(testing::test_config(dir.path()));
  ASSERT_FALSE(ks);
  EXPECT_NE(ks.error().to_string().find("reading partitions/topics/flushed of table topics: "),
            std::string::npos)
      << ks.error().to_string();
  EXPECT_NE(ks.error().to_string().find("above the highest seqno"), std::string::npos)
      << ks.error().to_string();
}

// An unchecked marker of an earlier build lets no row be skipped, whatever it says: one changed bit
// makes it claim writes flushed that are only in a sealed journal. Replay brings them all back,
// and the marker is written again, checked, with what the segments hold.
TEST(FlushedMarker, AnUncheckedMarkerLetsNoRowBeSkipped) {
  for (SeqNo claimed : {SeqNo{2}, SeqNo{1} << 32}) {
    SCOPED_TRACE("unchecked marker of seqno " + std::to_string(claimed));
    TempDir dir;
    {
      auto ks = open(dir.path());
      auto a = unwrap(ks.open_partition("a"));
      commit(ks, a, {{"k0", "v0"}});
      flush_and_compact(ks, a);
      commit(ks, a, {{"k1", "v1"}});
      commit(ks, a, {{"k2", "v2"}});
      ASSERT_TRUE(unwrap(a.inner().rotate_memtable()));
    }
    const fs::path marker = dir.path() / "partitions/a/flushed";
    ASSERT_EQ(unwrap(partition::flushed::decode(testkit::read_all(marker))).seqno, 0u);
    std::string unchecked("TND\x02", 4);
    for (int shift = 56; shift >= 0; shift -= 8) unchecked.push_back(char(claimed >> shift));
    testkit::write_file(marker, unchecked);
    auto ks = open(dir.path());
    auto a = unwrap(ks.open_partition("a"));
    for (const char* k : {"k0", "k1", "k2"}) {
      EXPECT_EQ(testing::get_string(ks.read_tx(), a, k), "v" + std::string(k + 1)) << k;
    }
    auto rewritten = unwrap(partition::flushed::decode(testkit::read_all(marker)));
    EXPECT_TRUE(rewritten.checked);
    EXPECT_EQ(rewritten.seqno, 0u);
    EXPECT_EQ(a.inner().flushed_seqno(), 0u);
  }
}

// A first in, first out partition whose limit dropped every segment it flushed, after journal
// maintenance deleted the journal that held them, holds a marker above everything else the
// database holds: it reopens, the marker trusted, and new writes take seqnos above it.
TEST(FlushedMarker, APartitionThatDroppedEverythingItFlushedReopens) {
  TempDir dir;
  partition::options::CreateOptions fifo;
  fifo.compaction_strategy = partition::options::Fifo{64 * 1024, std::nullopt};
  fifo.max_memtable_size = 1 << 20;
  SeqNo flushed_up_to = 0;
  {
    auto ks = open(dir.path());
    auto logs = unwrap(ks.open_partition("fifo", fifo));
    // Commits until one seals the memtable.
    for (int i = 0; logs.inner().tree().active_memtable_size() > 0 || i == 0; ++i) {
      commit(ks, logs, numbered("l" + std::to_string(i), 20, 2000));
    }
    ASSERT_TRUE(flush::worker::run_pass(*ks.inner(), 1));
    while (auto p = ks.inner()->compaction_manager().pop()) {
      compaction::worker::compact(*ks.inner(), *p);
    }
    ASSERT_EQ(logs.inner().tree().get_highest_persisted_seqno(), std::nullopt) << "not dropped";
    flushed_up_to = *logs.inner().flushed_seqno();
    unwrap(ks.inner()->lock_journal_manager()->maintenance());
    ASSERT_TRUE(ks.inner()->read_journal_manager()->items().empty());
  }
  auto ks = TransactionalKeyspace::open(testing::test_config(dir.path()));
  ASSERT_TRUE(ks) << ks.error().to_string();
  auto logs = unwrap(ks->open_partition("fifo", fifo));
  EXPECT_EQ(logs.inner().flushed_seqno(), flushed_up_to);
  EXPECT_EQ(ks->inner()->seqno_counter().load(), flushed_up_to + 1);
}

}  // namespace
}  // namespace tundle::corruption_test
