// Concurrent inserts, point reads, rotations, flushes, compactions and open iterators; meant to
// run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "sedgeline/compaction/leveled.h"
#include "sedgeline/compaction/maintenance.h"
#include "sedgeline/compaction/tiered.h"
#include "sedgeline/snapshot.h"
#include "sedgeline/testing.h"
#include "testkit/files.h"

namespace sedgeline::tree {
namespace {

TEST(TreeStress, ConcurrentInsertsReadsAndRotation) {
  testkit::TempDir dir;
  auto t = *config::Config::create(dir.path()).open();
  constexpr int WRITERS = 3, READERS = 3, PER_WRITER = 3000;
  std::atomic<SeqNo> next_seqno{1};
  std::atomic<int> writers_done{0};
  std::vector<std::thread> threads;

  // Each writer reads its own write back right away: a version never disappears from view while
  // it moves from the active memtable to a sealed one and into a segment. Halfway through, each
  // writer waits for the first segment, so the writes cross one however the threads are scheduled.
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < PER_WRITER; ++i) {
        while (i == PER_WRITER / 2 && t.first_level_segment_count() == 0) std::this_thread::yield();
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

// Merges run beside inserts, flushes and iterators that stay open across them. Every iterator
// reads its snapshot in order from both ends and finds every key written before it was opened.
TEST(TreeStress, MergesBesideInsertsFlushesAndOpenIterators) {
  testkit::TempDir dir;
  auto t = *config::Config::create(dir.path())
                .level_count(4)
                .data_block_size(1024)
                .index_block_size(1024)
                .open();
  constexpr int WRITERS = 2, KEYS = 400, PER_WRITER = 20000;
  std::atomic<SeqNo> next_seqno{1};
  std::atomic<int> writers_done{0};
  // The seqno of each key's first write, once written; 0 before.
  std::vector<std::atomic<SeqNo>> first(WRITERS * KEYS);
  std::mutex snapshots_mutex;
  std::multiset<SeqNo> snapshots;
  auto key = [](int w, int k) { return "w" + std::to_string(w) + "-" + std::to_string(1000 + k); };

  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < PER_WRITER; ++i) {
        int k = i % KEYS;
        SeqNo q = next_seqno.fetch_add(1);
        t.insert(brindle::Slice::from(key(w, k)),
                 brindle::Slice::from(key(w, k) + "@" + std::to_string(q)), q);
        if (i < KEYS) first[static_cast<std::size_t>(w * KEYS + k)].store(q);
      }
      writers_done.fetch_add(1);
    });
  }
  // The others go on after the writers until a merge has moved data below level 0 (bounded), so
  // that a loaded machine, where the writers may finish first, still sees merges beside readers.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto moved_down = [&] {
    const auto levels = t.inner()->snapshot_of_levels();
    return levels[1]->len() + levels[2]->len() + levels[3]->len() > 0;
  };
  auto running = [&] {
    return writers_done.load() < WRITERS ||
           (!moved_down() && std::chrono::steady_clock::now() < give_up);
  };
  threads.emplace_back([&] {
    while (running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      SeqNo watermark;
      {
        std::lock_guard lock(snapshots_mutex);
        watermark = snapshots.empty() ? next_seqno.load() - 1 : *snapshots.begin() - 1;
      }
      testing::flush_active(t, watermark);
    }
  });
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      std::shared_ptr<const compaction::CompactionStrategy> strategies[] = {
          std::make_shared<compaction::leveled::Strategy>(8192, 2, 2),
          std::make_shared<compaction::tiered::Strategy>(8192, 2),
          std::make_shared<compaction::maintenance::Strategy>()};
      for (int round = c; running(); ++round) {
        SeqNo watermark;
        {
          std::lock_guard lock(snapshots_mutex);
          watermark = snapshots.empty() ? next_seqno.load() - 1 : *snapshots.begin() - 1;
        }
        ASSERT_TRUE(t.compact(strategies[round % 3], watermark));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(r));
      while (running()) {
        SeqNo s;
        {
          std::lock_guard lock(snapshots_mutex);
          s = next_seqno.load();
          snapshots.insert(s);
        }
        std::set<std::string> expected;
        for (int w = 0; w < WRITERS; ++w) {
          for (int k = 0; k < KEYS; ++k) {
            SeqNo q = first[static_cast<std::size_t>(w * KEYS + k)].load();
            if (q != 0 && q < s) expected.insert(key(w, k));
          }
        }
        auto it = t.create_internal_range({}, {}, s);
        std::vector<std::string> front, back;
        for (int step = 0;; ++step) {
          bool forward = rng() % 2 == 0;
          auto item = forward ? it.next() : it.next_back();
          if (!item) break;
          ASSERT_TRUE(*item) << item->error().to_string();
          std::string k((*item)->key.user_key.view());
          std::string v((*item)->value.view());
          ASSERT_TRUE(v.starts_with(k + "@")) << v;
          ASSERT_LT(std::stoull(v.substr(k.size() + 1)), s);
          auto& side = forward ? front : back;
          if (!side.empty()) {
            ASSERT_TRUE(forward ? side.back() < k : k < side.back());
          }
          side.push_back(std::move(k));
          if (step % 200 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        front.insert(front.end(), back.rbegin(), back.rend());
        ASSERT_TRUE(std::is_sorted(front.begin(), front.end()));
        std::set<std::string> seen(front.begin(), front.end());
        ASSERT_EQ(seen.size(), front.size());
        for (const auto& k : expected) ASSERT_TRUE(seen.contains(k)) << k << " at " << s;
        std::lock_guard lock(snapshots_mutex);
        snapshots.erase(snapshots.find(s));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(moved_down());
}

}  // namespace
}  // namespace sedgeline::tree
