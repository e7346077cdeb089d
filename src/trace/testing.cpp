/*
 * Swaps the process's dispatcher for a test and turns layer callbacks into lines of text that the
 * test can compare. A callback formats its complete line first and then appends it to a recording
 * shared with the test, which takes the lines from there. Tests compare this text exactly, so a
 * change of format here breaks their expected lists.
 */
#include "trace/testing.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "trace/dispatch.h"

namespace trace::testing {

namespace {

// These names are part of the recorded text. A kind without a case comes out as "?".
std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Debug:
      return "Debug";
    case Value::Kind::Str:
      return "Str";
    case Value::Kind::F64:
      return "F64";
    case Value::Kind::I64:
      return "I64";
    case Value::Kind::U64:
      return "U64";
    case Value::Kind::Bool:
      return "Bool";
  }
  return "?";
}

// Each field brings its own leading space, e.g. " lost=U64:4", so callers append the result
// directly and an empty list adds nothing.
std::string fields_text(Fields values) {
  std::string text;
  for (const Field& field : values) {
    text += fmt::format(" {}={}:{}", field.name, kind_name(field.value.kind()),
                        field.value.to_string());
  }
  return text;
}

std::string id_text(std::optional<SpanRef> span) { return span ? std::to_string(span->id()) : "-"; }

}  // namespace

// previous_ owns the dispatcher that was in place, so that the destructor can put it back.
ScopedSubscriber::ScopedSubscriber(Subscriber subscriber)
    : previous_(detail::replace_dispatcher(
          std::make_unique<detail::Dispatcher>(std::move(subscriber).take_layers()))) {}

// The replaced dispatcher is never destroyed: a thread that a test left running (a device worker)
// may still be dispatching an event through it, also while the process exits and its static
// objects are destroyed, so the list that keeps it is never destroyed either.
ScopedSubscriber::~ScopedSubscriber() {
  static std::mutex retired_mutex;
  static auto* retired = new std::vector<std::unique_ptr<detail::Dispatcher>>;
  // Puts the previous dispatcher back before the replaced one is set aside. The lock below
  // protects only the list.
  auto replaced = detail::replace_dispatcher(std::move(previous_));
  std::lock_guard lock(retired_mutex);
  retired->push_back(std::move(replaced));
}

void Recording::add(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> Recording::take() {
  std::lock_guard lock(mutex_);
  // Copying out and emptying happen under one lock, so a line added meanwhile is neither lost nor
  // returned twice.
  return std::exchange(lines_, {});
}

// root is written next to parent because "-" alone is ambiguous: a span made with no current span
// gives parent=- root=false, an explicit root gives root=true.
void RecordingLayer::on_new_span(const Attributes& attributes, SpanRef span, Context) {
  recording_->add(fmt::format("new_span {} {} parent={} root={}{}", span.id(), span.metadata().name,
                              id_text(span.parent()), attributes.is_root,
                              fields_text(attributes.values)));
}

void RecordingLayer::on_record(SpanRef span, Fields values, Context) {
  recording_->add(fmt::format("record {}{}", span.id(), fields_text(values)));
}

// The affected span comes first and its cause second.
void RecordingLayer::on_follows_from(SpanRef span, SpanRef follows, Context) {
  recording_->add(fmt::format("follows_from {} {}", span.id(), follows.id()));
}

// The parent is asked of the context, not read from the event, so it is the one this layer may
// see: "-" if its filter refused the current span and there is no other.
void RecordingLayer::on_event(const Event& event, Context ctx) {
  recording_->add(fmt::format("event {} {} parent={}{}", level_name(event.metadata.level),
                              event.metadata.target, id_text(ctx.event_parent(event)),
                              fields_text(event.values)));
}

void RecordingLayer::on_enter(SpanRef span, Context) {
  recording_->add(fmt::format("enter {}", span.id()));
}

void RecordingLayer::on_exit(SpanRef span, Context) {
  recording_->add(fmt::format("exit {}", span.id()));
}

void RecordingLayer::on_close(SpanRef span, Context) {
  recording_->add(fmt::format("close {}", span.id()));
}

void RecordingLayer::on_id_change(SpanId before, SpanId after, Context) {
  recording_->add(fmt::format("id_change {} {}", before, after));
}

}  // namespace trace::testing
