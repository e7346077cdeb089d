#pragma once

// Writing a layer: derive from trace::Layer and override the callbacks it needs; the others do
// nothing. Callbacks run synchronously on the thread that traced, possibly on several threads at
// once, so a layer guards its own state; it must not trace from inside a callback. Values are only
// valid during the callback (Value::write formats a Debug value where the layer wants it). Per-span
// state lives in the span's extensions (Context::extensions), freed when the span closes.
//
//   class Counter final : public trace::Layer {
//    public:
//     void on_event(const trace::Event& event, trace::Context ctx) override {
//       std::optional<trace::SpanRef> parent = ctx.event_parent(event);  // explicit or current
//       ...
//     }
//   };
//   trace::install(trace::Subscriber()
//                      .with(std::make_unique<trace::ConsoleLayer>(std::cout),
//                            std::make_unique<trace::LevelFilter>(trace::LevelFilter::from_env()))
//                      .with(std::make_unique<Counter>()));

#include <memory>
#include <mutex>
#include <optional>

#include "trace/callsite.h"
#include "trace/metadata.h"
#include "trace/span.h"
#include "trace/value.h"

namespace trace {

namespace detail {
struct Dispatcher;
}

// A view of a live span, valid for the duration of a callback.
class SpanRef {
 public:
  SpanId id() const noexcept;
  const Metadata& metadata() const noexcept;
  // The parent the span registry gave the span: its explicit parent, or the span current on the
  // creating thread; none for an explicit root or a span created outside any span.
  std::optional<SpanRef> parent() const noexcept;

  friend bool operator==(SpanRef a, SpanRef b) noexcept { return a.data_ == b.data_; }

 private:
  friend class Context;
  friend struct detail::Dispatcher;
  explicit SpanRef(const detail::SpanData* data) noexcept : data_(data) {}

  const detail::SpanData* data_;
};

// A new span as its creator described it.
struct Attributes {
  const Metadata& metadata;
  Fields values;  // every value given at creation
  bool is_root;   // created as an explicit root: no parent
  std::optional<SpanRef> explicit_parent;
};

struct Event {
  const Metadata& metadata;
  Fields values;  // "message" first, then the declared fields
  std::optional<SpanRef> explicit_parent;
};

// Per-span data that a layer keeps; see Context::extensions.
class SpanExtension {
 public:
  virtual ~SpanExtension() = default;
};

// A layer's slot of per-span data, locked while this object lives.
class Extensions {
 public:
  template <typename T>
  T* get() const noexcept {
    return static_cast<T*>(slot_.get());
  }
  void set(std::unique_ptr<SpanExtension> extension) noexcept { slot_ = std::move(extension); }

 private:
  friend class Context;
  Extensions(std::unique_lock<std::mutex> lock, std::unique_ptr<SpanExtension>& slot) noexcept
      : lock_(std::move(lock)), slot_(slot) {}

  std::unique_lock<std::mutex> lock_;
  std::unique_ptr<SpanExtension>& slot_;
};

// What a layer may ask of the subscriber during a callback. A layer under a filter sees only the
// spans its filter let through: its current span and event parent skip the others.
class Context {
 public:
  // The innermost span entered on this thread that this layer sees.
  std::optional<SpanRef> current_span() const noexcept;
  // The event's explicit parent, or else the span current on this thread; for a filtered layer,
  // the nearest of its ancestors that the layer sees.
  std::optional<SpanRef> event_parent(const Event& event) const noexcept;
  // The span itself if this layer sees it, else its nearest ancestor that it sees.
  std::optional<SpanRef> visible(std::optional<SpanRef> span) const noexcept;
  bool sees(SpanRef span) const noexcept;
  // This layer's slot of per-span data; the span's extensions stay locked while the result lives.
  // Never call back into tracing while holding it.
  Extensions extensions(SpanRef span) const;

 private:
  friend struct detail::Dispatcher;
  Context(const detail::Dispatcher& dispatcher, unsigned index) noexcept
      : dispatcher_(&dispatcher), index_(index) {}

  const detail::Dispatcher* dispatcher_;
  unsigned index_;
};

// A consumer of spans and events. Callbacks run on the thread that raised them, synchronously,
// possibly on many threads at once; a layer under a filter receives only the callsites the filter
// let through, and for a span every callback of its life or none.
//
// Order: the span registry first, then the layers in the order they were added, so a layer added
// later sees each callback after those added before it.
class Layer {
 public:
  virtual ~Layer() = default;

  // A span was created and given its id and registry parent; `attributes` holds all its values.
  virtual void on_new_span(const Attributes& attributes, SpanRef span, Context ctx);
  // New values were recorded on a span; `values` holds only those.
  virtual void on_record(SpanRef span, Fields values, Context ctx);
  virtual void on_follows_from(SpanRef span, SpanRef follows, Context ctx);
  virtual void on_event(const Event& event, Context ctx);
  // After the registry pushed the span on this thread's stack.
  virtual void on_enter(SpanRef span, Context ctx);
  // After the registry popped the span from this thread's stack.
  virtual void on_exit(SpanRef span, Context ctx);
  // The span's last handle is gone; its id is free for a later span once this returns.
  virtual void on_close(SpanRef span, Context ctx);
  // A copied handle got an id other than the original's. The span registry keeps a span's id for
  // its whole life, so it never raises this callback.
  virtual void on_id_change(SpanId before, SpanId after, Context ctx);
};

// Decides, once per callsite, whether the layer it guards takes that callsite.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool enabled(const Metadata& metadata) const = 0;
  // The most verbose level it may let through; nullopt when it lets nothing through.
  virtual std::optional<Level> max_level() const = 0;
};

}  // namespace trace
