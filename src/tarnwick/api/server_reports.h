/*
 * Turns listener and connection-limit events into structured trace records, through static
 * functions that keep no state between calls. A server passes the bind function and the budget's
 * table of function pointers to its listener, which calls back through them.
 */
#pragma once
// The trace events that both API servers report alike, each under its own trace target:
//
//   using Reports = ServerReports<TRACE_TARGET>;
//   const ListenerEvents EVENTS{..., .bind_failed = Reports::bind_failed, .budget =
//   Reports::BUDGET};

#include <chrono>
#include <cstddef>
#include <string_view>

#include "tarnwick/api/connection_budget.h"
#include "tarnwick/api/listener.h"
#include "trace/trace.h"

namespace tarnwick::api {

// Target is a reference because a string_view cannot be a template parameter by value, so the
// argument must be a constant with static storage, not a temporary or a literal.
template <const std::string_view& Target>
struct ServerReports {
  static constexpr std::string_view TRACE_TARGET = Target;

  static void bind_failed(const Tcp::endpoint& at, const boost::system::error_code& e,
                          std::chrono::milliseconds retry_in) {
    // Zero means no retry is announced; a wait of 500 ms takes the other branch and logs retry_ms
    // 500.
    if (retry_in.count() == 0) {
      TRACE_ERROR("Cannot listen", ("e", e.message()), ("addr", addr_text(at)));
    } else {
      TRACE_ERROR("Cannot listen again after an address change, retrying", ("e", e.message()),
                  ("addr", addr_text(at)), ("retry_ms", retry_in.count()));
    }
  }
  static void refused(const Tcp::endpoint& peer, std::size_t unreported) {
    TRACE_WARN("Connection limit reached, refusing a connection", ("addr", addr_text(peer)),
               ("unreported", unreported));
  }
  static void evicted(const Tcp::endpoint& peer, std::chrono::milliseconds idle,
                      std::size_t unreported) {
    TRACE_WARN("Connection limit reached, closing the connection idle longest",
               ("addr", addr_text(peer)), ("idle_ms", idle.count()), ("unreported", unreported));
  }
  // The order of the pointers must follow the fields of Events.
  static constexpr ConnectionBudget::Events BUDGET{&refused, &evicted};
};

}  // namespace tarnwick::api
