#pragma once

// Runs a task inside a span: every function the executor runs, that is every step of a coroutine
// spawned on it, runs with the span entered on the thread that runs it, and the span is exited
// before that thread goes on with anything else. Layers see one enter and one exit per step.
//
//   trace::Span span = TRACE_SPAN(trace::Level::Info, "sub_worker", ("unique_id", serial));
//   asio::co_spawn(trace::in_span(span, io.get_executor()), sub_worker(...), asio::detached);
//
// Inside the task, co_await asio::this_coro::executor gives this executor (as any_io_executor),
// so timers and sockets made from it complete inside the span too.

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <type_traits>
#include <utility>

#include "trace/span.h"

namespace trace {

template <typename Inner>
class SpanExecutor {
 public:
  SpanExecutor(Span span, Inner inner) noexcept
      : span_(std::move(span)), inner_(std::move(inner)) {}

  const Span& span() const noexcept { return span_; }
  const Inner& inner() const noexcept { return inner_; }

  template <typename F>
  void execute(F&& f) const {
    inner_.execute(Entering<std::decay_t<F>>{span_, std::forward<F>(f)});
  }

  template <typename Property>
  requires boost::asio::can_query<const Inner&, const Property&>::value decltype(auto) query(
      const Property& property) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, const Property&>::value) {
    return boost::asio::query(inner_, property);
  }

  template <typename Property>
  requires boost::asio::can_require<const Inner&, const Property&>::value auto require(
      const Property& property) const {
    return wrap(boost::asio::require(inner_, property));
  }

  template <typename Property>
  requires boost::asio::can_prefer<const Inner&, const Property&>::value auto prefer(
      const Property& property) const {
    return wrap(boost::asio::prefer(inner_, property));
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.span_ == b.span_ && a.inner_ == b.inner_;
  }

 private:
  template <typename F>
  struct Entering {
    Span span;
    F f;
    void operator()() {
      const Entered entered = span.enter();
      std::move(f)();
    }
  };

  template <typename Other>
  SpanExecutor<std::decay_t<Other>> wrap(Other&& inner) const {
    return SpanExecutor<std::decay_t<Other>>(span_, std::forward<Other>(inner));
  }

  Span span_;
  Inner inner_;
};

template <typename Executor>
SpanExecutor<Executor> in_span(Span span, const Executor& executor) {
  return SpanExecutor<Executor>(std::move(span), executor);
}

}  // namespace trace
