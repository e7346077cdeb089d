#pragma once
// Helpers for the rt tests.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "rt/awaitable.h"

namespace rt::testing {

// Runs `task` to completion on a fresh io_context driven by the calling thread alone, so that the
// order in which posted completions run is the order in which they were posted.
template <class T>
T run_single_threaded(awaitable<T> task) {
  boost::asio::io_context io(1);
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

// Lets every completion posted so far run before the caller continues.
inline awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

inline int& marking_depth() {
  static thread_local int depth = 0;
  return depth;
}

// An executor adaptor that marks the thread while it runs a function, the way a tracing adaptor
// enters a span around every resumption of a task.
template <class Inner>
class BasicMarkingExecutor {
 public:
  explicit BasicMarkingExecutor(Inner inner) : inner_(std::move(inner)) {}

  // True while the calling thread runs a function through a marking executor.
  static bool inside() { return marking_depth() > 0; }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  static constexpr boost::asio::execution::blocking_t::never_t query(
      boost::asio::execution::blocking_t) noexcept {
    return {};
  }
  BasicMarkingExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
  template <class Work>
  requires std::is_same_v<Work, boost::asio::execution::outstanding_work_t::tracked_t> ||
      std::is_same_v<Work, boost::asio::execution::outstanding_work_t::untracked_t>
  auto prefer(Work work) const {
    return BasicMarkingExecutor<std::decay_t<decltype(boost::asio::prefer(inner_, work))>>(
        boost::asio::prefer(inner_, work));
  }

  template <class F>
  void execute(F f) const {
    inner_.execute([f = std::move(f)]() mutable {
      ++marking_depth();
      f();
      --marking_depth();
    });
  }

  friend bool operator==(const BasicMarkingExecutor&, const BasicMarkingExecutor&) = default;

 private:
  template <class>
  friend class BasicMarkingExecutor;

  Inner inner_;
};

using MarkingExecutor = BasicMarkingExecutor<std::decay_t<decltype(boost::asio::require(
    std::declval<boost::asio::io_context::executor_type>(),
    boost::asio::execution::blocking.never))>>;

inline MarkingExecutor marking_executor(boost::asio::io_context& io) {
  return MarkingExecutor(
      boost::asio::require(io.get_executor(), boost::asio::execution::blocking.never));
}

}  // namespace rt::testing
