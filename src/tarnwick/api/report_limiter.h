#pragma once
// Lets a few reports of one kind through per second and counts the ones it holds back, so that a
// flood from clients (connections, garbage frames) can neither flush the trace history nor stall
// the service on storing it.
//
//   ReportLimiter limiter(5);
//   std::size_t unreported = 0;
//   if (limiter.allow(unreported)) TRACE_WARN(...);   // `unreported`: held back since the last
//
// Not thread-safe: one owner, or a lock around it.

#include <chrono>
#include <cstddef>
#include <optional>

namespace tarnwick::api {

class ReportLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReportLimiter(std::size_t per_second) : per_second_(per_second) {}

  // Whether to report now; on true, `unreported` is the count held back before this one.
  bool allow(std::size_t& unreported, Clock::time_point now = Clock::now()) {
    if (!window_ || now - *window_ >= std::chrono::seconds(1)) {
      window_ = now;
      used_ = 0;
    }
    if (used_ >= per_second_) {
      ++held_back_;
      return false;
    }
    ++used_;
    unreported = held_back_;
    held_back_ = 0;
    return true;
  }
  bool allow() {
    std::size_t ignored = 0;
    return allow(ignored);
  }

 private:
  std::size_t per_second_;
  std::optional<Clock::time_point> window_;
  std::size_t used_ = 0;
  std::size_t held_back_ = 0;
};

}  // namespace tarnwick::api
