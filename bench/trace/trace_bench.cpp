// Costs of tracing calls: refused callsites, events and spans through a layer that does nothing,
// and console lines written to a stream that discards them.

#include <benchmark/benchmark.h>

#include <ostream>
#include <streambuf>

#include "trace/console.h"
#include "trace/filter.h"
#include "trace/testing.h"
#include "trace/trace.h"

namespace {

constexpr std::string_view TRACE_TARGET = "tarnwick::bench";

using trace::Level;
using trace::testing::ScopedSubscriber;

class NullLayer final : public trace::Layer {};

class NullBuffer final : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

trace::Subscriber filtered_null(std::string_view directives) {
  return trace::Subscriber().with(
      std::make_unique<NullLayer>(),
      std::make_unique<trace::LevelFilter>(trace::LevelFilter::parse(directives)));
}

void BM_EventBeforeInstall(benchmark::State& state) {
  uint64_t serial = 5;
  for (auto _ : state) {
    TRACE_INFO("Sub worker started", ("unique_id", serial));
    benchmark::DoNotOptimize(serial);
  }
}
BENCHMARK(BM_EventBeforeInstall);

// The level alone refuses it: one relaxed load.
void BM_EventRefusedByLevel(benchmark::State& state) {
  ScopedSubscriber subscriber(filtered_null("error"));
  uint64_t serial = 5;
  for (auto _ : state) {
    TRACE_INFO(("Sub worker {} started", serial), ("unique_id", serial));
    benchmark::DoNotOptimize(serial);
  }
}
BENCHMARK(BM_EventRefusedByLevel);

// Some target takes INFO, this one does not: two relaxed loads.
void BM_EventRefusedByTarget(benchmark::State& state) {
  ScopedSubscriber subscriber(filtered_null("error,velloc_rpc=trace"));
  uint64_t serial = 5;
  for (auto _ : state) {
    TRACE_INFO(("Sub worker {} started", serial), ("unique_id", serial));
    benchmark::DoNotOptimize(serial);
  }
}
BENCHMARK(BM_EventRefusedByTarget);

void BM_EventToNullLayer(benchmark::State& state) {
  ScopedSubscriber subscriber(trace::Subscriber().with(std::make_unique<NullLayer>()));
  uint64_t serial = 5;
  for (auto _ : state) {
    TRACE_INFO(("Sub worker {} started", serial), ("unique_id", serial), ("lost", 3));
    benchmark::DoNotOptimize(serial);
  }
}
BENCHMARK(BM_EventToNullLayer);

void BM_SpanCreateEnterExitClose(benchmark::State& state) {
  ScopedSubscriber subscriber(trace::Subscriber().with(std::make_unique<NullLayer>()));
  uint64_t serial = 5;
  for (auto _ : state) {
    trace::Span span = TRACE_SPAN(Level::Info, "record_log", ("unique_id", serial));
    auto entered = span.enter();
    benchmark::DoNotOptimize(serial);
  }
}
BENCHMARK(BM_SpanCreateEnterExitClose);

void BM_ConsoleLineInTwoSpans(benchmark::State& state) {
  NullBuffer buffer;
  std::ostream out(&buffer);
  trace::ConsoleOptions options;
  options.colour = false;
  ScopedSubscriber subscriber(
      trace::Subscriber().with(std::make_unique<trace::ConsoleLayer>(out, options)));
  const trace::Span outer = TRACE_SPAN(Level::Info, "collect_logs", ("unique_id", uint64_t{5}));
  auto in_outer = outer.enter();
  const trace::Span inner = TRACE_SPAN(Level::Info, "record_log", ("len", 42));
  auto in_inner = inner.enter();
  uint64_t serial = 5;
  for (auto _ : state) {
    TRACE_INFO(("Sub worker {} started", serial), ("unique_id", serial), ("topic", "a/b/c"));
  }
}
BENCHMARK(BM_ConsoleLineInTwoSpans);

}  // namespace

BENCHMARK_MAIN();
