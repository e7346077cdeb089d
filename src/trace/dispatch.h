#pragma once

// Internals of the span registry and the dispatch to layers, shared by the library's sources.

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "trace/layer.h"
#include "trace/subscriber.h"
#include "trace/trace.h"

namespace trace::detail {

struct Dispatcher;

struct SpanData {
  SpanData(Dispatcher& dispatcher, const Metadata& metadata, LayerMask mask, SpanId id,
           SpanData* parent) noexcept
      : dispatcher(dispatcher), metadata(metadata), mask(mask), id(id), parent(parent) {}

  // Handles held on this span: Span objects, entered guards, and children through their parent.
  std::atomic<size_t> refs{1};
  Dispatcher& dispatcher;
  const Metadata& metadata;
  const LayerMask mask;  // the layers that take this span
  const SpanId id;
  SpanData* const parent;  // holds a reference
  mutable std::mutex extensions_mutex;
  // One slot per layer, made on demand.
  mutable std::vector<std::unique_ptr<SpanExtension>> extensions;

  void acquire() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one closes the span, then drops its reference on the parent.
  void release() noexcept;
  static Span adopt(SpanData* data) noexcept { return Span(data); }
  static SpanData* of(const Span& span) noexcept { return span.data_; }
};

struct Dispatcher {
  explicit Dispatcher(std::vector<Subscriber::Entry> layers) noexcept : layers(std::move(layers)) {}

  std::vector<Subscriber::Entry> layers;
  std::atomic<SpanId> next_id{1};

  uint8_t max_level() const noexcept;
  LayerMask interest(const Metadata& metadata) const noexcept;

  // Calls f(layer, context) for each layer of the mask, innermost first.
  template <typename F>
  void each(LayerMask mask, F&& f) const {
    mask &= (LayerMask{1} << layers.size()) - 1;
    for (unsigned i = 0; mask != 0; ++i, mask >>= 1) {
      if (mask & 1) f(*layers[i].layer, Context(*this, i));
    }
  }
  static SpanRef ref(const SpanData* data) noexcept { return SpanRef(data); }
};

// The installed dispatcher; null before installation.
extern std::atomic<Dispatcher*> g_dispatcher;

// The spans entered on this thread, innermost last. Each entry holds a reference.
std::vector<SpanData*>& entered_stack() noexcept;

// Swaps the dispatcher and forgets every callsite's cached interest. Not safe against concurrent
// tracing; install() and the test helper use it.
std::unique_ptr<Dispatcher> replace_dispatcher(std::unique_ptr<Dispatcher> next) noexcept;

}  // namespace trace::detail
