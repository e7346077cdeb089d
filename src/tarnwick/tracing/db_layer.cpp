#include "tarnwick/tracing/db_layer.h"

#include <optional>

#include "tarnwick/state/devices.h"
#include "tarnwick/state/uuid7.h"
#include "tarnwick/tracing/record.h"

namespace tarnwick::tracing {

namespace {

std::optional<std::uint64_t> id_of(std::optional<trace::SpanRef> span) {
  if (!span) return std::nullopt;
  return span->id();
}

}  // namespace

// The id is taken here, at the callback, so records sort by the moment their callback ran even
// when several threads wait for the write transaction. While the store drops records, nothing is
// built: no id, no parent lookup, no value formatted.
#define STORE(...)                                                                     \
  do {                                                                                 \
    if (devices_->admit_trace()) {                                                     \
      devices_->record_trace(state::new_uuid_v7(), TracingEventBorrowed{__VA_ARGS__}); \
    }                                                                                  \
  } while (false)

void DbLayer::on_new_span(const trace::Attributes& attributes, trace::SpanRef span,
                          trace::Context) {
  // The registry has already settled the parent: the explicit one, or the span current on the
  // creating thread; none for an explicit root.
  STORE(borrowed::NewSpan{.id = span.id(),
                          .metadata = &attributes.metadata,
                          .parent = id_of(span.parent()),
                          .is_root = attributes.is_root});
}

void DbLayer::on_record(trace::SpanRef span, trace::Fields values, trace::Context) {
  STORE(borrowed::Record{.id = span.id(), .records = values});
}

void DbLayer::on_follows_from(trace::SpanRef span, trace::SpanRef follows, trace::Context) {
  STORE(RecordFollowsFrom{.span = span.id(), .follows = follows.id()});
}

void DbLayer::on_event(const trace::Event& event, trace::Context ctx) {
  STORE(borrowed::Event{.fields = event.values,
                        .metadata = &event.metadata,
                        .parent = id_of(ctx.event_parent(event))});
}

void DbLayer::on_enter(trace::SpanRef span, trace::Context) { STORE(Enter{.id = span.id()}); }

void DbLayer::on_exit(trace::SpanRef span, trace::Context) { STORE(Exit{.id = span.id()}); }

void DbLayer::on_close(trace::SpanRef span, trace::Context) { STORE(Close{.id = span.id()}); }

void DbLayer::on_id_change(trace::SpanId before, trace::SpanId after, trace::Context) {
  STORE(IdChange{.before = before, .after = after});
}

#undef STORE

}  // namespace tarnwick::tracing
