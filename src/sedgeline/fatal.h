#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace sedgeline {

// A broken invariant of the tree: prints the message to standard error and ends the process
// with status 101.
[[noreturn]] void fatal(std::string_view message) noexcept;
// The same, naming the step that failed and its cause.
[[noreturn]] void fatal(std::string_view step, std::string_view cause) noexcept;

// Runs `f` as a critical section of the tree: an exception escaping it (memory exhausted while
// a tree lock is held) leaves shared state half changed, so it is a fatal stop naming `step`
// instead of an unwinding through lock holders.
template <class F>
decltype(auto) critical(std::string_view step, F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& e) {
    fatal(step, e.what());
  } catch (...) {
    fatal(step, "unknown exception");
  }
}

}  // namespace sedgeline
