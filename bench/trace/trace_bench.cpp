// Costs of tracing calls: refused callsites, events and spans through a layer that does nothing,
// and console lines written to a stream that discards them.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <ostream>
#include <streambuf>

#include "trace/console.h"
#include "trace/filter.h"
#include "trace/testing.h"
#include "trace/trace.h"
#include "velloc_rpc/header.h"

namespace {

constexpr std::string_view TRACE_TARGET = "tarnwick::bench";

using trace::Level;
using trace::testing::ScopedSubscriber;

class NullLayer final : public trace::Layer {};

// Writes every value of every event into a buffer, as the trace store's layer does into a record.
class FormattingLayer final : public trace::Layer {
 public:
  void on_event(const trace::Event& event, trace::Context) override {
    buffer_.clear();
    for (const trace::Field& field : event.values) field.value.write(fmt::appender(buffer_));
    benchmark::DoNotOptimize(buffer_.data());
  }

 private:
  fmt::memory_buffer buffer_;
};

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

// The receive worker's event for every frame, naming the frame's header: through a layer that
// writes none of its values, and through one that writes them all.
void header_events(benchmark::State& state, std::unique_ptr<trace::Layer> layer) {
  ScopedSubscriber subscriber(trace::Subscriber().with(std::move(layer)));
  const velloc_rpc::header::VarHeader h{velloc_schema::key::Key{{1, 2, 3, 4, 5, 6, 7, 8}},
                                        velloc_rpc::header::SeqNum::seq4(77)};
  for (auto _ : state) {
    TRACE_TRACE(("in_worker received {}", h));
  }
}
void BM_HeaderEventToNullLayer(benchmark::State& state) {
  header_events(state, std::make_unique<NullLayer>());
}
BENCHMARK(BM_HeaderEventToNullLayer);
void BM_HeaderEventFormatted(benchmark::State& state) {
  header_events(state, std::make_unique<FormattingLayer>());
}
BENCHMARK(BM_HeaderEventFormatted);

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
