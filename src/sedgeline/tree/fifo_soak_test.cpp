// A history table under the first-in first-out strategy: ten times its limit is appended, and
// its data never grows past the limit plus one memtable, on disk as well as in its levels.
#include <gtest/gtest.h>

#include <random>

#include "sedgeline/compaction/fifo.h"
#include "sedgeline/snapshot.h"
#include "sedgeline/testing.h"
#include "testkit/files.h"

namespace sedgeline::tree {
namespace {

constexpr std::uint64_t MIB = 1 << 20;
constexpr std::uint64_t LIMIT = 4 * MIB;
constexpr std::uint64_t MEMTABLE = MIB / 2;

std::uint64_t level_bytes(const Tree& t) {
  std::uint64_t sum = 0;
  for (const auto& level : t.inner()->snapshot_of_levels()) {
    for (const auto& s : level->segments) sum += s.metadata().file_size;
  }
  return sum;
}

std::uint64_t disk_bytes(const Tree& t) {
  std::uint64_t sum = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.segments_folder())) {
    sum += e.file_size();
  }
  return sum;
}

std::string key(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "h%010llu", static_cast<unsigned long long>(i));
  return buf;
}

TEST(FifoSoak, DataStaysWithinTheLimitPlusOneMemtable) {
  testkit::TempDir dir;
  auto t = *config::Config::create(dir.path()).open();
  auto fifo = std::make_shared<compaction::fifo::Strategy>(LIMIT, std::nullopt);
  std::mt19937_64 rng(7);
  std::string value(1000, '\0');
  std::optional<range::TreeIter> reader;
  std::uint64_t written = 0, seqno = 0, peak = 0;

  while (written < 10 * LIMIT) {
    for (auto& c : value) c = static_cast<char>(rng());
    ++seqno;
    t.insert(brindle::Slice::from(key(seqno)), brindle::Slice::from(value), seqno);
    written += value.size();
    if (t.active_memtable_size() < MEMTABLE) continue;

    testing::flush_active(t, seqno + 1);
    ASSERT_LE(level_bytes(t), LIMIT + MEMTABLE);
    ASSERT_TRUE(t.compact(fifo, seqno + 1));
    ASSERT_LE(level_bytes(t), LIMIT);
    peak = std::max(peak, level_bytes(t));
    // Files go as they are dropped, unless a reader still holds them.
    if (!reader) {
      ASSERT_LE(disk_bytes(t), (LIMIT + MEMTABLE) * 11 / 10);
    }

    // Now and then an iterator stays open over several drops, holding the files it reads.
    if (seqno % 7 == 0 && !reader) {
      reader = t.create_internal_range({}, {}, seqno + 1);
    } else if (reader && seqno % 5 == 0) {
      std::uint64_t n = 0;
      while (auto item = reader->next()) {
        ASSERT_TRUE(*item) << item->error().to_string();
        ++n;
      }
      EXPECT_GT(n, 0u);
      reader.reset();
    }
  }
  reader.reset();
  EXPECT_LE(disk_bytes(t), (LIMIT + MEMTABLE) * 11 / 10);
  EXPECT_GE(peak, LIMIT - 2 * MEMTABLE);

  // The newest data is there, the oldest gone.
  snapshot::Snapshot snap{t, MAX_SEQNO};
  EXPECT_TRUE(*snap.get(key(seqno)));
  EXPECT_FALSE(*snap.get(key(1)));
  auto reopened = *config::Config::create(dir.path()).open();
  EXPECT_LE(level_bytes(reopened), LIMIT);
}

}  // namespace
}  // namespace sedgeline::tree
