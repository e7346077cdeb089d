#pragma once
// trace: structured tracing: levels, events, spans and the process-wide subscriber with its layers.
// Builds on rt (the executor adaptor that enters a span around each resumption of a task) and fmt.
// Start here (the macros), then span.h, subscriber.h and layer.h; console.h is the formatter.
//
// Every file that traces declares its target, the module path of its code, where the macros find
// it by ordinary name lookup (a .cpp file, in its own namespace, or an unnamed one inside it: the
// files of a library are compiled in batches, and a batch has one unnamed namespace):
//
//   namespace tarnwick::stopper {
//   namespace { constexpr std::string_view TRACE_TARGET = "tarnwick::stopper"; }
//
// A header whose inline code traces declares it in a namespace of its own, so that it does not
// clash with the constant of the .cpp files around it.
//
// Events. The message is a format string literal, or a parenthesised format string with its
// arguments (checked at compile time); fields follow as parenthesised ("name", value) pairs:
//
//   TRACE_INFO("Sub worker started", ("unique_id", serial));
//   TRACE_WARN("Lost some sub messages", ("unique_id", serial), ("lost", count));
//   TRACE_ERROR(("Failed to open {}", path), ("error", trace::display(err)));
//   TRACE_EVENT(trace::Level::Debug, "Topic publish out", ("topic", path), ("len", size));
//   TRACE_EVENT_WITH_PARENT(span, trace::Level::Info, "Done");
//
// Every event has the field "message" first, recorded as Debug text holding the formatted message;
// its other fields follow in their order. Value types: see trace::to_value.
//
// Spans. A span's fields may be declared without a value (trace::EMPTY) and recorded later:
//
//   trace::Span span = TRACE_SPAN(trace::Level::Info, "record_log", ("unique_id", serial),
//                                 ("log", trace::debug(entry)));
//   { auto entered = span.enter(); TRACE_DEBUG("Log publish", ("len", n)); }
//   TRACE_SPAN_WITH_PARENT(parent, level, name, fields...)  explicit parent (a none parent: root)
//   TRACE_ROOT_SPAN(level, name, fields...)                 explicit root: no parent
//
// A span created with TRACE_SPAN gets the span current on this thread as its parent.
//
// Cost. Each callsite's metadata is a compile-time constant and its interest cache is constant-
// initialised. A callsite whose level no layer wants costs one relaxed atomic load; one whose
// target every filter refuses costs two. Messages and field values are evaluated only for a
// callsite that some layer takes, and messages are formatted only by a layer that writes them.
//
// Coroutines. The current span is per thread: Span::enter pushes the span on this thread's stack
// and the guard pops it. A guard must never be held across a co_await, since the thread runs other
// tasks meanwhile. A task that runs inside a span is spawned on trace::in_span(span, executor)
// (trace/executor.h), which enters the span around each step the task runs and exits it before the
// thread moves on, so every resumption of the task, on whichever thread, runs inside its span and
// no other task sees it. A task spawned on that same executor (co_await this_coro::executor) runs
// inside the same span. Whatever wakes another task while a span is entered must post or defer the
// waiter's continuation, not run it inline, or the woken task would run inside the waker's span;
// Asio's own timers and sockets never complete inline.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "trace/callsite.h"
#include "trace/metadata.h"
#include "trace/span.h"
#include "trace/value.h"

#define TRACE_EVENT(level_arg, message_arg, ...) \
  TRACE_DETAIL_EVENT(nullptr, level_arg, message_arg __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_EVENT_WITH_PARENT(parent_arg, level_arg, message_arg, ...)        \
  TRACE_DETAIL_EVENT(&static_cast<const ::trace::Span&>(parent_arg), level_arg, \
                     message_arg __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_ERROR(...) TRACE_EVENT(::trace::Level::Error, __VA_ARGS__)
#define TRACE_WARN(...) TRACE_EVENT(::trace::Level::Warn, __VA_ARGS__)
#define TRACE_INFO(...) TRACE_EVENT(::trace::Level::Info, __VA_ARGS__)
#define TRACE_DEBUG(...) TRACE_EVENT(::trace::Level::Debug, __VA_ARGS__)
#define TRACE_TRACE(...) TRACE_EVENT(::trace::Level::Trace, __VA_ARGS__)

#define TRACE_SPAN(level_arg, name_arg, ...)                                     \
  TRACE_DETAIL_SPAN(::trace::detail::ParentKind::Contextual, nullptr, level_arg, \
                    name_arg __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_SPAN_WITH_PARENT(parent_arg, level_arg, name_arg, ...)           \
  TRACE_DETAIL_SPAN(::trace::detail::ParentKind::Explicit,                     \
                    &static_cast<const ::trace::Span&>(parent_arg), level_arg, \
                    name_arg __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_ROOT_SPAN(level_arg, name_arg, ...)                          \
  TRACE_DETAIL_SPAN(::trace::detail::ParentKind::Root, nullptr, level_arg, \
                    name_arg __VA_OPT__(, ) __VA_ARGS__)

// ---- implementation ----

#define TRACE_DETAIL_STRINGIFY_(x) #x
#define TRACE_DETAIL_STRINGIFY(x) TRACE_DETAIL_STRINGIFY_(x)

// Removes one pair of parentheses if there is one: ("f {}", x) -> "f {}", x; "f" -> "f".
#define TRACE_DETAIL_DEPAREN(x) TRACE_DETAIL_DEPAREN_ESC(TRACE_DETAIL_DEPAREN_ISH x)
#define TRACE_DETAIL_DEPAREN_ISH(...) TRACE_DETAIL_DEPAREN_ISH __VA_ARGS__
#define TRACE_DETAIL_DEPAREN_ESC(...) TRACE_DETAIL_DEPAREN_ESC_(__VA_ARGS__)
#define TRACE_DETAIL_DEPAREN_ESC_(...) TRACE_DETAIL_VAN##__VA_ARGS__
#define TRACE_DETAIL_VANTRACE_DETAIL_DEPAREN_ISH

// TRACE_DETAIL_FOR_EACH(m, a, b, c) -> m(a) m(b) m(c), for up to 64 arguments.
#define TRACE_DETAIL_PARENS ()
#define TRACE_DETAIL_EXPAND(...) \
  TRACE_DETAIL_EXPAND3(          \
      TRACE_DETAIL_EXPAND3(TRACE_DETAIL_EXPAND3(TRACE_DETAIL_EXPAND3(__VA_ARGS__))))
#define TRACE_DETAIL_EXPAND3(...) \
  TRACE_DETAIL_EXPAND2(           \
      TRACE_DETAIL_EXPAND2(TRACE_DETAIL_EXPAND2(TRACE_DETAIL_EXPAND2(__VA_ARGS__))))
#define TRACE_DETAIL_EXPAND2(...) \
  TRACE_DETAIL_EXPAND1(           \
      TRACE_DETAIL_EXPAND1(TRACE_DETAIL_EXPAND1(TRACE_DETAIL_EXPAND1(__VA_ARGS__))))
#define TRACE_DETAIL_EXPAND1(...) __VA_ARGS__
#define TRACE_DETAIL_FOR_EACH(macro, ...) \
  __VA_OPT__(TRACE_DETAIL_EXPAND(TRACE_DETAIL_FOR_EACH_HELPER(macro, __VA_ARGS__)))
#define TRACE_DETAIL_FOR_EACH_HELPER(macro, a1, ...) \
  macro(a1) __VA_OPT__(TRACE_DETAIL_FOR_EACH_AGAIN TRACE_DETAIL_PARENS(macro, __VA_ARGS__))
#define TRACE_DETAIL_FOR_EACH_AGAIN() TRACE_DETAIL_FOR_EACH_HELPER

// A field ("name", value): its name must be a string literal.
#define TRACE_DETAIL_NAME(field) , TRACE_DETAIL_NAME_OF field
#define TRACE_DETAIL_NAME_OF(name_arg, ...) "" name_arg
#define TRACE_DETAIL_VALUE(field) , TRACE_DETAIL_VALUE_OF field
#define TRACE_DETAIL_VALUE_OF(name_arg, ...) __VA_ARGS__

// Names: the declared field names, each preceded by a comma.
#define TRACE_DETAIL_CALLSITE(kind_arg, name_arg, level_arg, names_arg)                           \
  static constexpr auto trace_field_names_ = ::trace::detail::field_names(0 names_arg);           \
  static constexpr ::trace::Metadata trace_metadata_{name_arg,           TRACE_TARGET, level_arg, \
                                                     TRACE_TARGET,       __FILE__,     __LINE__,  \
                                                     trace_field_names_, kind_arg};               \
  static constinit ::trace::Callsite trace_callsite_{trace_metadata_};                            \
  const ::trace::LayerMask trace_mask_ = ::trace::detail::level_passes(trace_metadata_.level)     \
                                             ? trace_callsite_.interest()                         \
                                             : ::trace::LayerMask {                               \
    0                                                                                             \
  }

#define TRACE_DETAIL_EVENT(parent_arg, level_arg, message_arg, ...)                            \
  do {                                                                                         \
    TRACE_DETAIL_CALLSITE(::trace::CallsiteKind::Event,                                        \
                          "event " __FILE__ ":" TRACE_DETAIL_STRINGIFY(__LINE__), level_arg,   \
                          TRACE_DETAIL_NAME(("message"))                                       \
                              TRACE_DETAIL_FOR_EACH(TRACE_DETAIL_NAME, __VA_ARGS__));          \
    if (trace_mask_ != 0) [[unlikely]] {                                                       \
      ::trace::detail::emit_event(trace_callsite_, trace_mask_, parent_arg,                    \
                                  ::trace::detail::message(TRACE_DETAIL_DEPAREN(message_arg))  \
                                      TRACE_DETAIL_FOR_EACH(TRACE_DETAIL_VALUE, __VA_ARGS__)); \
    }                                                                                          \
  } while (false)

#define TRACE_DETAIL_SPAN(parent_kind_arg, parent_arg, level_arg, name_arg, ...)  \
  ([&]() -> ::trace::Span {                                                       \
    TRACE_DETAIL_CALLSITE(::trace::CallsiteKind::Span, name_arg, level_arg,       \
                          TRACE_DETAIL_FOR_EACH(TRACE_DETAIL_NAME, __VA_ARGS__)); \
    if (trace_mask_ == 0) [[likely]]                                              \
      return ::trace::Span();                                                     \
    return ::trace::detail::make_span(                                            \
        trace_callsite_, trace_mask_, parent_kind_arg,                            \
        parent_arg TRACE_DETAIL_FOR_EACH(TRACE_DETAIL_VALUE, __VA_ARGS__));       \
  }())

namespace trace::detail {

enum class ParentKind : uint8_t { Contextual, Explicit, Root };

void dispatch_event(const Metadata& metadata, LayerMask mask, const Span* parent,
                    std::span<Field> fields);
Span dispatch_new_span(const Metadata& metadata, LayerMask mask, ParentKind parent_kind,
                       const Span* parent, std::span<Field> fields);

template <typename... Names>
consteval std::array<std::string_view, sizeof...(Names)> field_names(int, Names... names) {
  return {std::string_view(names)...};
}

template <size_t... I, typename... Values>
void emit_event_at(std::index_sequence<I...>, const Callsite& callsite, LayerMask mask,
                   const Span* parent, const Values&... values) {
  const Metadata& metadata = callsite.metadata();
  Field fields[] = {Field{metadata.fields[I], to_value(values)}...};
  dispatch_event(metadata, mask, parent, fields);
}

template <typename... Values>
void emit_event(const Callsite& callsite, LayerMask mask, const Span* parent,
                const Values&... values) {
  emit_event_at(std::index_sequence_for<Values...>{}, callsite, mask, parent, values...);
}

template <size_t... I, typename... Values>
Span make_span_at(std::index_sequence<I...>, const Callsite& callsite, LayerMask mask,
                  ParentKind parent_kind, const Span* parent, const Values&... values) {
  const Metadata& metadata = callsite.metadata();
  Field fields[sizeof...(Values) + 1] = {Field{metadata.fields[I], to_value(values)}...};
  return dispatch_new_span(metadata, mask, parent_kind, parent,
                           std::span<Field>(fields, sizeof...(Values)));
}

template <typename... Values>
Span make_span(const Callsite& callsite, LayerMask mask, ParentKind parent_kind, const Span* parent,
               const Values&... values) {
  return make_span_at(std::index_sequence_for<Values...>{}, callsite, mask, parent_kind, parent,
                      values...);
}

}  // namespace trace::detail
