// Concurrent inserts, point reads, rotations and flushes; meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "sedgeline/snapshot.h"
#include "sedgeline/test_util.h"

namespace sedgeline::tree {
namespace {

TEST(TreeStress, ConcurrentInsertsReadsAndRotation) {
  testing::TempDir dir;
  auto t = *config::Config::create(dir.path()).open();
  constexpr int WRITERS = 3, READERS = 3, PER_WRITER = 3000;
  std::atomic<SeqNo> next_seqno{1};
  std::atomic<int> writers_done{0};
  std::vector<std::thread> threads;

  // Each writer reads its own write back right away: a version never disappears from view while
  // it moves from the active memtable to a sealed one and into a segment.
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < PER_WRITER; ++i) {
        std::string key = "w" + std::to_string(w) + "-" + std::to_string(i % 500);
        SeqNo q = next_seqno.fetch_add(1);
        std::string v = key + "@" + std::to_string(q);
        t.insert(brindle::Slice::from(key), brindle::Slice::from(v), q);
        auto got = snapshot::Snapshot{t, q + 1}.get(key);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_TRUE(*got);
        ASSERT_EQ((*got)->view(), v);
      }
      writers_done.fetch_add(1);
    });
  }
  for (int r = 0; r < READERS; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(r));
      while (writers_done.load() < WRITERS) {
        std::string key = "w" + std::to_string(rng() % WRITERS) + "-" + std::to_string(rng() % 500);
        auto got = snapshot::Snapshot{t, next_seqno.load()}.get(key);
        ASSERT_TRUE(got) << got.error().to_string();
        if (*got) {
          ASSERT_TRUE((*got)->view().starts_with(key + "@"));
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (writers_done.load() < WRITERS) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      testing::flush_active(t);
      t.active_memtable_size();
      t.get_highest_memtable_seqno();
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_GT(t.first_level_segment_count(), 0u);
}

}  // namespace
}  // namespace sedgeline::tree
