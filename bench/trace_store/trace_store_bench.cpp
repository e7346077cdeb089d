// Trace events through the tracing facility into the registry's "tracing" table, as in the running
// service: items/s is how many events the callers raise (what one log line on a hot path costs
// them), stored/s how many records the trace store commits meanwhile. When the callers outrun the
// store, it drops the rest and counts them (stored/s below items/s), and a dropped event costs its
// caller next to nothing.
//
//   trace_store_bench [--db=<folder on the disk to measure>] [benchmark options]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tarnwick/state/devices.h"
#include "tarnwick/tracing/db_layer.h"
#include "testkit/bench_options.h"
#include "testkit/forked.h"
#include "trace/subscriber.h"
#include "trace/trace.h"

namespace {

constexpr std::string_view TRACE_TARGET = "tarnwick::bench";

std::shared_ptr<tarnwick::state::Devices> g_devices;

std::uint64_t rows_stored() {
  std::uint64_t rows = 0;
  auto walk = g_devices->keyspace().read_tx().iter(g_devices->tables().tracing.partition());
  while (walk.next()) ++rows;
  return rows;
}

// Counts the records the store committed while the benchmark ran: stored/s. Before the run, what
// the last one left queued is stored first.
class StoredDuring {
 public:
  explicit StoredDuring(const benchmark::State& state) : counts_(state.thread_index() == 0) {
    if (!counts_) return;
    g_devices->flush_traces();
    before_ = rows_stored();
  }
  void end(benchmark::State& state) const {
    if (!counts_) return;
    state.counters["stored"] = benchmark::Counter(static_cast<double>(rows_stored() - before_),
                                                  benchmark::Counter::kIsRate);
  }

 private:
  bool counts_;
  std::uint64_t before_ = 0;
};

void EventStored(benchmark::State& state) {
  const StoredDuring stored(state);
  std::uint64_t n = 0;
  for (auto _ : state) {
    TRACE_INFO("Topic publish out", ("unique_id", std::uint64_t{0x1234}), ("len", n++));
  }
  state.SetItemsProcessed(state.iterations());
  stored.end(state);
}
BENCHMARK(EventStored)->Threads(1)->Threads(8)->UseRealTime();

void SpanEnteredAndLeft(benchmark::State& state) {
  const StoredDuring stored(state);
  for (auto _ : state) {
    trace::Span span =
        TRACE_SPAN(trace::Level::Debug, "sub_worker", ("unique_id", std::uint64_t{7}));
    auto entered = span.enter();  // four records: new span, enter, exit, close
  }
  state.SetItemsProcessed(state.iterations() * 4);
  stored.end(state);
}
BENCHMARK(SpanEnteredAndLeft)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // --db is ours; every other option is the benchmark library's, and one it does not know stops
  // the run before it starts.
  std::filesystem::path parent;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--db=") && arg.size() > 5) {
      parent = std::string(arg.substr(5));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  const std::filesystem::path db = testkit::own_folder(parent, "trace_store_bench");
  // The registry's threads run until the process ends (the subscriber keeps it open): the
  // benchmarks run in a child, and the folder goes once the child has ended.
  return testkit::run_forked_then_remove(db, [&] {
    g_devices = tarnwick::state::Devices::open(db, tarnwick::config::StorageLimits{},
                                               tarnwick::config::BridgePolicy{});
    trace::install(
        trace::Subscriber().with(std::make_unique<tarnwick::tracing::DbLayer>(g_devices)));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
}
