// What one write transaction costs the thread that commits it: `rows` inserts of 24-byte keys and
// 150-byte values into one partition, then the commit (journal written, no sync), as the registry
// commits a batch of trace events or history rows. Keys come in ascending order or in the order of
// random identifiers; "read back" reads one of its own writes before the rest, as a transaction
// that checks what it wrote does. The CPU column is the committing thread's time per transaction;
// flushing runs on threads of its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "testkit/files.h"
#include "tundle/tundle.h"

namespace {

enum class Order { Ascending, Random };

std::string row_key(std::uint64_t n) {
  std::string k = "row/";
  for (int shift = 56; shift >= 0; shift -= 8) k += static_cast<char>((n >> shift) & 0xff);
  return k + "/0123456789ab";
}

void commit_rows(benchmark::State& state, Order order, bool read_back) {
  testkit::TempDir dir;
  auto ks = tundle::tx::keyspace::TransactionalKeyspace::open(tundle::config::Config(dir.path()));
  if (!ks) {
    state.SkipWithError(ks.error().to_string().c_str());
    return;
  }
  auto p = ks->open_partition("rows");
  if (!p) {
    state.SkipWithError(p.error().to_string().c_str());
    return;
  }
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  const std::string value(150, 'v');
  std::mt19937_64 rng(7);
  std::uint64_t next = 0;
  for (auto _ : state) {
    auto tx = ks->write_tx();
    for (std::uint64_t i = 0; i < rows; ++i) {
      const std::string key = row_key(order == Order::Ascending ? next++ : rng());
      tx.insert(*p, key, value);
      if (read_back && i == 0) benchmark::DoNotOptimize(tx.get(*p, key));
    }
    if (auto r = std::move(tx).commit(); !r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Ascending(benchmark::State& state) { commit_rows(state, Order::Ascending, false); }
void RandomOrder(benchmark::State& state) { commit_rows(state, Order::Random, false); }
void RandomOrderReadBack(benchmark::State& state) { commit_rows(state, Order::Random, true); }

BENCHMARK(Ascending)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(RandomOrder)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(RandomOrderReadBack)->Arg(16)->Arg(256);

}  // namespace
