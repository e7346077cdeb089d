// Micro benchmarks of the write path and of point reads from memtables and segments.
#include <benchmark/benchmark.h>

#include <random>

#include "bench_util.h"
#include "sedgeline/snapshot.h"
#include "testkit/files.h"

namespace sedgeline {
namespace {

constexpr int KEYS = 100000;

using bench::key;

// Every thread fills a memtable of its own. Keys are drawn from 10 million numbers, so some
// repeat, and the rising seqno sets their versions apart.
void BM_MemtableInsert(benchmark::State& state) {
  std::mt19937_64 rng(1);
  std::string value(100, 'v');
  auto m = std::make_unique<memtable::Memtable>();
  SeqNo seqno = 0;
  for (auto _ : state) {
    m->insert(
        InternalValue::from_components(key(rng() % 10000000), value, ++seqno, ValueType::Value));
    // A fresh memtable after each million inserts bounds its size; freeing the old one stays
    // outside the timing.
    if (seqno % 1000000 == 0) {
      state.PauseTiming();
      m = std::make_unique<memtable::Memtable>();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_MemtableInsert)->Threads(1)->Threads(4);

// The directory is declared before the tree, so it is made first and removed last, after the tree
// that uses it is gone.
struct Fixture {
  testkit::TempDir dir;
  tree::Tree tree = *config::Config::create(dir.path()).open();

  // Level 0 holds one segment per quarter of the key space written last; level 1 a disjoint
  // run of 8 segments with every key.
  Fixture() {
    std::string value(100, 'v');
    bench::write_level1_run(tree, KEYS, value);
    for (int i = 0; i < KEYS; i += 4) {
      tree.insert(brindle::Slice::from(key(static_cast<std::uint64_t>(i))),
                  brindle::Slice::from(value), 2);
    }
    // Without this flush the 25,000 versions at seqno 2 would stay in the active memtable, and
    // reads would not go to segments alone.
    testing::flush_active(tree);
  }
};

// Built once, on the first call, even when several benchmark threads arrive together; the hit and
// miss benchmarks share it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_TreeGetHit(benchmark::State& state) {
  auto& f = fixture();
  std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()));
  snapshot::Snapshot snap{f.tree, 100};
  for (auto _ : state) {
    auto v = snap.get(key(rng() % KEYS));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_TreeGetHit)->Threads(1)->Threads(4);

void BM_TreeGetMiss(benchmark::State& state) {
  auto& f = fixture();
  std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()));
  snapshot::Snapshot snap{f.tree, 100};
  for (auto _ : state) {
    // For 7 this asks for user000000000007x, which sorts after key 7 and before key 8.
    auto v = snap.get(key(rng() % KEYS) + "x");  // inside the key ranges, not stored
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_TreeGetMiss)->Threads(1)->Threads(4);

void BM_TreeGetFromMemtable(benchmark::State& state) {
  testkit::TempDir dir;
  // Nothing here asks for a flush after the inserts, unlike in the fixture.
  auto t = *config::Config::create(dir.path()).open();
  for (int i = 0; i < KEYS; ++i) {
    t.insert(brindle::Slice::from(key(static_cast<std::uint64_t>(i))), brindle::Slice::from("v"),
             1);
  }
  std::mt19937_64 rng(1);
  snapshot::Snapshot snap{t, 100};
  for (auto _ : state) {
    auto v = snap.get(key(rng() % KEYS));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_TreeGetFromMemtable);

}  // namespace
}  // namespace sedgeline
