// Micro benchmarks of range scans, seeks, flushes and merges.
#include <benchmark/benchmark.h>

#include <atomic>
#include <random>

#include "bench_util.h"
#include "sedgeline/compaction/compaction.h"
#include "testkit/files.h"

namespace sedgeline {
namespace {

constexpr int KEYS = 200000;
const std::string VALUE(100, 'v');

using bench::key;

// A choice given from outside.
class Fixed : public compaction::CompactionStrategy {
 public:
  explicit Fixed(compaction::Choice c) : choice_(std::move(c)) {}
  compaction::Choice choose(const level_manifest::LevelManifest&,
                            const config::Config&) const override {
    return choice_;
  }

 private:
  compaction::Choice choice_;
};

// Level 1: a disjoint run of 8 segments holding every key. Level 0: 4 overlapping segments,
// each with a newer version of every 8th key. Active memtable: a newer version of every 64th.
struct Fixture {
  testkit::TempDir dir;
  tree::Tree tree = *config::Config::create(dir.path())
                         .block_cache(block_cache::BlockCache::with_capacity_bytes(256 << 20))
                         .open();

  Fixture() {
    bench::write_level1_run(tree, KEYS, VALUE);
    for (SeqNo s = 2; s < 6; ++s) {
      for (int i = static_cast<int>(s); i < KEYS; i += 8) {
        tree.insert(brindle::Slice::from(key(static_cast<std::uint64_t>(i))),
                    brindle::Slice::from(VALUE), s);
      }
      testing::flush_active(tree);
    }
    for (int i = 0; i < KEYS; i += 64) {
      tree.insert(brindle::Slice::from(key(static_cast<std::uint64_t>(i))),
                  brindle::Slice::from(VALUE), 10);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// GCC 12 inlines the destructor of the iterator's optional<expected<..>> slot into these loops and
// warns about a member it cannot see initialised: a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void BM_ScanAll(benchmark::State& state) {
  auto& f = fixture();
  bool forward = state.range(0) == 0;
  std::int64_t items = 0;
  for (auto _ : state) {
    auto it = f.tree.create_internal_range({}, {}, MAX_SEQNO);
    while (auto item = forward ? it.next() : it.next_back()) {
      benchmark::DoNotOptimize(item);
      ++items;
    }
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_ScanAll)->Arg(0)->Arg(1)->ArgNames({"backward"})->Unit(benchmark::kMillisecond);

// Seek to a random key, then read 100 keys.
void BM_SeekScan100(benchmark::State& state) {
  auto& f = fixture();
  bool forward = state.range(0) == 0;
  std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()));
  std::int64_t items = 0;
  for (auto _ : state) {
    auto k = brindle::Slice::from(key(rng() % KEYS));
    auto it = forward ? f.tree.create_internal_range(range::UserBound::included(k), {}, MAX_SEQNO)
                      : f.tree.create_internal_range({}, range::UserBound::included(k), MAX_SEQNO);
    for (int i = 0; i < 100; ++i) {
      auto item = forward ? it.next() : it.next_back();
      if (!item) break;
      benchmark::DoNotOptimize(item);
      ++items;
    }
  }
  state.SetItemsProcessed(items);
}
#pragma GCC diagnostic pop
BENCHMARK(BM_SeekScan100)->Arg(0)->Arg(1)->ArgNames({"backward"})->Threads(1)->Threads(4);

// Flush of a memtable of 100-byte values to a level-0 segment, sync included; counted, as the
// database flushes, the file is synced in steps as it is written (fsio::BufferedWriter::SYNC_STEP).
void BM_Flush(benchmark::State& state) {
  testkit::TempDir dir;
  auto t = *config::Config::create(dir.path()).open();
  const int entries = static_cast<int>(state.range(0));
  std::atomic<std::uint64_t> synced{0};
  std::atomic<std::uint64_t>* progress = state.range(1) != 0 ? &synced : nullptr;
  SeqNo seqno = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < entries; ++i) {
      t.insert(brindle::Slice::from(key(static_cast<std::uint64_t>(i))),
               brindle::Slice::from(VALUE), ++seqno);
    }
    auto [id, memtable] = *t.rotate_memtable();
    bytes += memtable->size();
    state.ResumeTiming();
    auto segment = t.flush_memtable(id, *memtable, 0, progress);
    benchmark::DoNotOptimize(segment);
  }
  state.SetBytesProcessed(bytes);
}
// 20,000 entries make a memtable of 2.6 MiB, 120,000 one of 16 MiB (the service's memtable size).
BENCHMARK(BM_Flush)
    ->ArgsProduct({{20000, 120000}, {0, 1}})
    ->ArgNames({"entries", "counted"})
    ->Unit(benchmark::kMillisecond);

// Merge of 4 overlapping level-0 segments (each a version of every key) into level 1, keeping
// only the newest versions.
void BM_Merge(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testkit::TempDir dir;
    auto t = *config::Config::create(dir.path()).open();
    std::vector<std::uint64_t> ids;
    for (SeqNo s = 1; s <= 4; ++s) {
      std::vector<InternalValue> items;
      for (int i = 0; i < KEYS / 4; ++i) {
        items.push_back(InternalValue::from_components(key(static_cast<std::uint64_t>(i)), VALUE, s,
                                                       ValueType::Value));
      }
      auto seg = testing::tree_segment(t, items, 4096);
      bytes += static_cast<std::int64_t>(seg.metadata().file_size);
      ids.push_back(seg.id());
      testing::add_to_level(t, {seg}, 0);
    }
    auto strategy = std::make_shared<Fixed>(
        compaction::Merge{compaction::make_ids(ids), 1, compaction::ONE_OUTPUT});
    state.ResumeTiming();
    auto r = t.compact(strategy, MAX_SEQNO);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sedgeline
