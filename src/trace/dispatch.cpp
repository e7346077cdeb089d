/*
 * Carries spans and events from callsites to the layers of the current dispatcher. Each callsite
 * caches a mask with one bit per interested layer, and a span keeps the mask it was created with,
 * so its later notifications reach only those layers. Spans are reference counted and hold their
 * parent, which keeps the whole ancestor chain alive. A stack per thread records the entered spans
 * and supplies contextual parents. Registration and replacement of the dispatcher share one mutex,
 * so cached masks cannot outlast the dispatcher they were computed for.
 */
#include "trace/dispatch.h"

#include <algorithm>
#include <stdexcept>

namespace trace {

namespace detail {

std::atomic<uint8_t> g_max_level{LEVEL_OFF};
std::atomic<Dispatcher*> g_dispatcher{nullptr};

namespace {

// Every callsite that has asked for its interest, so that a new dispatcher can make them ask again.
std::mutex g_callsites_mutex;
// Head of a list linked through next_. Nothing is ever unlinked, so a listed callsite must stay
// alive as long as the dispatcher can be replaced.
Callsite* g_callsites = nullptr;

// Each entry owns a reference to its span, taken by Span::enter and given back by the Entered
// guard.
thread_local std::vector<SpanData*> t_entered;

// Moves the fields that carry a value to the front, keeping their order.
Fields present(std::span<Field> fields) noexcept {
  // Compacts in place: n never passes the field being read, so no unread field is overwritten. For
  // example, a=1, an empty b and c=2 become a=1, c=2. The result is a view of the caller's array.
  size_t n = 0;
  for (const Field& field : fields) {
    if (!field.value.is_empty()) fields[n++] = field;
  }
  return fields.first(n);
}

}  // namespace

std::vector<SpanData*>& entered_stack() noexcept { return t_entered; }

uint8_t Dispatcher::max_level() const noexcept {
  // More verbose levels have lower numbers, so the minimum is the widest demand: filters at Info
  // and Warn give Info.
  uint8_t max = LEVEL_OFF;
  for (const Subscriber::Entry& entry : layers) {
    // A layer without a filter wants everything, and no other layer can widen that.
    if (entry.filter == nullptr) return static_cast<uint8_t>(Level::Trace);
    if (const std::optional<Level> level = entry.filter->max_level()) {
      max = std::min(max, static_cast<uint8_t>(*level));
    }
  }
  return max;
}

LayerMask Dispatcher::interest(const Metadata& metadata) const noexcept {
  LayerMask mask = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    // Bit i stands for layer i, the same bit Context tests with index_; layers 0 and 2 give a mask
    // of 5.
    if (layers[i].filter == nullptr || layers[i].filter->enabled(metadata)) mask |= 1u << i;
  }
  return mask;
}

uint32_t register_callsite(Callsite& callsite) noexcept {
  std::lock_guard lock(g_callsites_mutex);
  uint32_t state = callsite.state_.load(std::memory_order_relaxed);
  // Another thread may have registered this callsite while we waited for the lock.
  if (state != 0) return state;
  // listed_ stays set when the interest is forgotten; linking a callsite twice would corrupt the
  // list.
  if (!callsite.listed_) {
    callsite.listed_ = true;
    callsite.next_ = g_callsites;
    g_callsites = &callsite;
  }
  const Dispatcher* dispatcher = g_dispatcher.load(std::memory_order_acquire);
  const LayerMask mask = dispatcher != nullptr ? dispatcher->interest(callsite.metadata()) : 0;
  // The low bit means "already asked", which tells a callsite no layer wants (1) from one not yet
  // asked (0). A mask of 5 is stored as 11.
  state = (mask << 1) | 1;
  callsite.state_.store(state, std::memory_order_relaxed);
  return state;
}

// Caller holds g_callsites_mutex.
void forget_interest() noexcept {
  for (Callsite* callsite = g_callsites; callsite != nullptr; callsite = callsite->next_) {
    callsite->state_.store(0, std::memory_order_relaxed);
  }
}

std::unique_ptr<Dispatcher> replace_dispatcher(std::unique_ptr<Dispatcher> next) noexcept {
  std::lock_guard lock(g_callsites_mutex);
  // Off during the swap. The new level is stored last, with release order, so a thread that reads
  // it with acquire order also sees the new dispatcher and the cleared callsites.
  g_max_level.store(LEVEL_OFF, std::memory_order_relaxed);
  // Must be read before next.release() below empties the pointer.
  const uint8_t max_level = next != nullptr ? next->max_level() : LEVEL_OFF;
  // The caller now owns the old dispatcher and must keep it while spans created under it exist,
  // since they still call it.
  std::unique_ptr<Dispatcher> previous(
      g_dispatcher.exchange(next.release(), std::memory_order_acq_rel));
  forget_interest();
  g_max_level.store(max_level, std::memory_order_release);
  return previous;
}

// Drops one reference and, if it was the last, closes the span and then drops the reference it
// held on its parent. The loop repeats this up the chain without recursion, so a deep chain does
// not use up the stack.
void SpanData::release() noexcept {
  SpanData* span = this;
  while (span != nullptr && span->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The layers are told before the deletion, while the span, its extensions and its parent can
    // still be read.
    span->dispatcher.each(
        span->mask, [&](Layer& layer, Context ctx) { layer.on_close(Dispatcher::ref(span), ctx); });
    SpanData* parent = span->parent;
    delete span;
    span = parent;
  }
}

void dispatch_event(const Metadata& metadata, LayerMask mask, const Span* parent,
                    std::span<Field> fields) {
  const Dispatcher* dispatcher = g_dispatcher.load(std::memory_order_acquire);
  // The dispatcher may have been removed since the callsite looked at its mask.
  if (dispatcher == nullptr) return;
  const SpanData* parent_data = parent != nullptr ? SpanData::of(*parent) : nullptr;
  // The fields are a view of the caller's array, so a layer must copy what it wants to keep after
  // on_event returns.
  const Event event{
      metadata, present(fields),
      parent_data != nullptr ? std::optional(Dispatcher::ref(parent_data)) : std::nullopt};
  dispatcher->each(mask, [&](Layer& layer, Context ctx) { layer.on_event(event, ctx); });
}

Span dispatch_new_span(const Metadata& metadata, LayerMask mask, ParentKind parent_kind,
                       const Span* parent, std::span<Field> fields) {
  Dispatcher* dispatcher = g_dispatcher.load(std::memory_order_acquire);
  if (dispatcher == nullptr) return Span();
  SpanData* parent_data = nullptr;
  switch (parent_kind) {
    case ParentKind::Contextual:
      // The innermost span entered on this thread; spans entered on other threads play no part.
      if (!t_entered.empty()) parent_data = t_entered.back();
      break;
    case ParentKind::Explicit:
      parent_data = SpanData::of(*parent);
      break;
    case ParentKind::Root:
      break;
  }
  // The child's own reference to its parent, given back in SpanData::release.
  if (parent_data != nullptr) parent_data->acquire();
  const SpanId id = dispatcher->next_id.fetch_add(1, std::memory_order_relaxed);
  // The handle exists before any layer is called, so if on_new_span throws, its destructor
  // releases the span.
  Span span = SpanData::adopt(new SpanData(*dispatcher, metadata, mask, id, parent_data));
  // The flag marks a deliberate root: Root, or Explicit with an empty parent span. A contextual
  // span that finds nothing entered has no parent either, but the flag stays false.
  const Attributes attributes{metadata, present(fields),
                              parent_data == nullptr && parent_kind != ParentKind::Contextual,
                              parent_kind == ParentKind::Explicit && parent_data != nullptr
                                  ? std::optional(Dispatcher::ref(parent_data))
                                  : std::nullopt};
  const SpanRef ref = Dispatcher::ref(SpanData::of(span));
  dispatcher->each(mask,
                   [&](Layer& layer, Context ctx) { layer.on_new_span(attributes, ref, ctx); });
  return span;
}

}  // namespace detail

using detail::Dispatcher;
using detail::SpanData;

// ---- Span ----

Span::Span(const Span& other) noexcept : data_(other.data_) {
  if (data_ != nullptr) data_->acquire();
}

Span& Span::operator=(const Span& other) noexcept {
  // Acquired before the release below, so that assigning a span to itself cannot free the data in
  // between.
  if (other.data_ != nullptr) other.data_->acquire();
  if (data_ != nullptr) data_->release();
  data_ = other.data_;
  return *this;
}

Span& Span::operator=(Span&& other) noexcept {
  // Without this check, moving a span onto itself would release it and leave it empty.
  if (this != &other) {
    if (data_ != nullptr) data_->release();
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

Span::~Span() {
  if (data_ != nullptr) data_->release();
}

SpanId Span::id() const noexcept { return data_ != nullptr ? data_->id : 0; }

const Metadata* Span::metadata() const noexcept {
  return data_ != nullptr ? &data_->metadata : nullptr;
}

Entered Span::enter() const {
  if (data_ == nullptr) return Entered(nullptr);
  // The guard has its own reference, so the Span may be destroyed before the guard.
  data_->acquire();
  // Pushed before the layers are called, so current_span() inside on_enter already finds this
  // span.
  detail::t_entered.push_back(data_);
  try {
    data_->dispatcher.each(data_->mask, [&](Layer& layer, Context ctx) {
      layer.on_enter(Dispatcher::ref(data_), ctx);
    });
  } catch (...) {
    // No guard is returned when a layer throws, so the push and the reference are undone here.
    detail::t_entered.pop_back();
    data_->release();
    throw;
  }
  return Entered(data_);
}

Entered::~Entered() {
  if (data_ == nullptr) return;
  // The innermost entry of this span; a span entered twice on one thread leaves once per guard.
  std::vector<SpanData*>& stack = detail::t_entered;
  // Guards may end out of order, so the search runs from the top: with a, b, a on the stack,
  // leaving a removes the last one and keeps a, b.
  if (const auto it = std::find(stack.rbegin(), stack.rend(), data_); it != stack.rend()) {
    // base() points one past the element of a reverse iterator, hence the step with next() first.
    stack.erase(std::next(it).base());
  }
  data_->dispatcher.each(
      data_->mask, [&](Layer& layer, Context ctx) { layer.on_exit(Dispatcher::ref(data_), ctx); });
  // Comes last because it may delete the span that on_exit still uses.
  data_->release();
}

// Needs a span that is not empty, as data_ is used unchecked. Empty values and names the span's
// metadata does not declare are ignored.
void Span::record_value(std::string_view field, const Value& value) const {
  if (value.is_empty()) return;
  const auto& names = data_->metadata.fields;
  const auto it = std::find(names.begin(), names.end(), field);
  if (it == names.end()) return;
  const Field recorded{*it, value};
  const SpanRef ref = Dispatcher::ref(data_);
  data_->dispatcher.each(data_->mask, [&](Layer& layer, Context ctx) {
    layer.on_record(ref, Fields(&recorded, 1), ctx);
  });
}

void Span::follows_from(const Span& cause) const {
  if (data_ == nullptr || cause.data_ == nullptr) return;
  // Only layers that see both spans are told: masks 3 and 6 leave 2, which is layer 1.
  data_->dispatcher.each(data_->mask & cause.data_->mask, [&](Layer& layer, Context ctx) {
    layer.on_follows_from(Dispatcher::ref(data_), Dispatcher::ref(cause.data_), ctx);
  });
}

// ---- SpanRef and Context ----

SpanId SpanRef::id() const noexcept { return data_->id; }

const Metadata& SpanRef::metadata() const noexcept { return data_->metadata; }

std::optional<SpanRef> SpanRef::parent() const noexcept {
  if (data_->parent == nullptr) return std::nullopt;
  return SpanRef(data_->parent);
}

bool Context::sees(SpanRef span) const noexcept { return (span.data_->mask >> index_) & 1; }

// Climbs from the span itself to the nearest one this layer sees, or to nothing past the root.
std::optional<SpanRef> Context::visible(std::optional<SpanRef> span) const noexcept {
  while (span && !sees(*span)) span = span->parent();
  return span;
}

// Searches the thread's entered spans from the innermost out, not the parent chain, and skips
// those this layer does not see.
std::optional<SpanRef> Context::current_span() const noexcept {
  const std::vector<SpanData*>& stack = detail::t_entered;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (((*it)->mask >> index_) & 1) return SpanRef(*it);
  }
  return std::nullopt;
}

std::optional<SpanRef> Context::event_parent(const Event& event) const noexcept {
  // An explicit parent with no visible ancestor gives no parent; it does not fall back to the
  // current span.
  if (event.explicit_parent) return visible(event.explicit_parent);
  return current_span();
}

// The returned object holds the span's lock, so keep it only briefly. Slots are created on first
// use, one for each layer of the dispatcher, and a layer reaches only its own.
Extensions Context::extensions(SpanRef span) const {
  std::unique_lock lock(span.data_->extensions_mutex);
  auto& slots = span.data_->extensions;
  if (slots.size() <= index_) slots.resize(dispatcher_->layers.size());
  return Extensions(std::move(lock), slots[index_]);
}

// ---- Layer defaults ----

void Layer::on_new_span(const Attributes&, SpanRef, Context) {}
void Layer::on_record(SpanRef, Fields, Context) {}
void Layer::on_follows_from(SpanRef, SpanRef, Context) {}
void Layer::on_event(const Event&, Context) {}
void Layer::on_enter(SpanRef, Context) {}
void Layer::on_exit(SpanRef, Context) {}
void Layer::on_close(SpanRef, Context) {}
void Layer::on_id_change(SpanId, SpanId, Context) {}

// ---- Subscriber ----

Subscriber& Subscriber::with(std::unique_ptr<Layer> layer, std::unique_ptr<Filter> filter) & {
  // Each layer needs its own bit in a LayerMask, which limits their number.
  if (layers_.size() == MAX_LAYERS) throw std::length_error("trace: too many layers");
  layers_.push_back({std::move(layer), std::move(filter)});
  return *this;
}

std::expected<void, InstallError> install(Subscriber subscriber) {
  static std::atomic<bool> installed{false};
  // The exchange lets exactly one caller through, even when several race; later calls change
  // nothing.
  if (installed.exchange(true)) return std::unexpected(InstallError::AlreadyInstalled);
  // The dispatcher is never destroyed: threads may trace until the process ends.
  std::unique_ptr<Dispatcher> previous =
      detail::replace_dispatcher(std::make_unique<Dispatcher>(std::move(subscriber).take_layers()));
  // Only a test's scoped subscriber can be in place here; its guard still owns it.
  (void)previous.release();
  return {};
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

}  // namespace trace
