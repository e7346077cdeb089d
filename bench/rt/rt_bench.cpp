// Costs of the runtime primitives: spawn and join, queue and broadcast throughput, and waking a
// crowd of waiters.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "rt/broadcast.h"
#include "rt/mpsc.h"
#include "rt/task.h"
#include "rt/wait_queue.h"

namespace {

rt::awaitable<int> noop() { co_return 1; }

// Spawn a task and join it, one after the other, from a task on the runtime.
void BM_SpawnJoin(benchmark::State& state) {
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    rt::block_on([]() -> rt::awaitable<void> {
      for (int i = 0; i < kBatch; ++i) {
        auto handle = rt::spawn(noop());
        benchmark::DoNotOptimize(co_await handle.join());
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpawnJoin)->UseRealTime();

// Spawn a batch of tasks, then join them all.
void BM_SpawnManyThenJoin(benchmark::State& state) {
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    rt::block_on([]() -> rt::awaitable<void> {
      std::vector<rt::JoinHandle<int>> handles;
      handles.reserve(kBatch);
      for (int i = 0; i < kBatch; ++i) handles.push_back(rt::spawn(noop()));
      for (auto& h : handles) benchmark::DoNotOptimize(co_await h.join());
    }());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpawnManyThenJoin)->UseRealTime();

constexpr std::int64_t kItems = 200'000;

// Producers on the runtime's workers send kItems in total into a queue of 128; one receiver.
void BM_MpscThroughput(benchmark::State& state) {
  const auto producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    rt::block_on([](int producers) -> rt::awaitable<void> {
      auto [tx, rx] = rt::mpsc::channel<std::int64_t>(128);
      for (int p = 0; p < producers; ++p) {
        rt::spawn([](rt::mpsc::Sender<std::int64_t> tx, std::int64_t n) -> rt::awaitable<void> {
          for (std::int64_t i = 0; i < n; ++i) (void)co_await tx.send(i);
        }(tx, kItems / producers));
      }
      { auto gone = std::move(tx); }
      std::int64_t received = 0;
      while (co_await rx.recv()) ++received;
      if (received != kItems / producers * producers) std::abort();
    }(producers));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_MpscThroughput)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Producers send kItems in total into a ring of 1024 that one receiver reads; sends never wait,
// so a receiver that falls behind skips values (reported as the lagged share).
void BM_BroadcastThroughput(benchmark::State& state) {
  const auto producers = static_cast<int>(state.range(0));
  std::int64_t received = 0, missed = 0;
  for (auto _ : state) {
    rt::block_on(
        [](int producers, std::int64_t& received, std::int64_t& missed) -> rt::awaitable<void> {
          auto [tx, rx] = rt::broadcast::channel<std::int64_t>(1024);
          for (int p = 0; p < producers; ++p) {
            rt::spawn(
                [](rt::broadcast::Sender<std::int64_t> tx, std::int64_t n) -> rt::awaitable<void> {
                  for (std::int64_t i = 0; i < n; ++i) (void)tx.send(i);
                  co_return;
                }(tx, kItems / producers));
          }
          { auto gone = std::move(tx); }
          for (;;) {
            auto r = co_await rx.recv();
            if (r) {
              ++received;
            } else if (r.error().kind() == rt::broadcast::RecvError::Kind::Lagged) {
              missed += static_cast<std::int64_t>(r.error().missed());
            } else {
              break;
            }
          }
        }(producers, received, missed));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["delivered"] =
      benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  state.counters["lagged_share"] =
      static_cast<double>(missed) / static_cast<double>(received + missed);
}
BENCHMARK(BM_BroadcastThroughput)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Time from close() until every one of 100k waiting tasks has resumed.
void BM_WakeWaiters(benchmark::State& state) {
  const auto waiters = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto queue = std::make_unique<rt::WaitQueue>();
    rt::WaitQueue all_woken;
    std::atomic<int> waiting = 0, woken = 0;
    for (int i = 0; i < waiters; ++i) {
      rt::spawn([](rt::WaitQueue& q, rt::WaitQueue& all_woken, std::atomic<int>& waiting,
                   std::atomic<int>& woken, int total) -> rt::awaitable<void> {
        waiting.fetch_add(1, std::memory_order_relaxed);
        co_await q.wait();
        if (woken.fetch_add(1, std::memory_order_acq_rel) + 1 == total) all_woken.close();
      }(*queue, all_woken, waiting, woken, waiters));
    }
    while (waiting.load() < waiters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last ones are suspended

    // Closed by a task, as the service closes its stop signal.
    const double seconds =
        rt::block_on([](rt::WaitQueue& queue, rt::WaitQueue& all_woken) -> rt::awaitable<double> {
          const auto start = std::chrono::steady_clock::now();
          queue.close();
          co_await all_woken.wait();
          co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }(*queue, all_woken));
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * waiters);
}
BENCHMARK(BM_WakeWaiters)
    ->Arg(100'000)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
