#pragma once
// The Simulator's publishing loop, generic over its sending transport and its clock, so that its
// timing can be checked in virtual time. The device itself runs it on the steady clock
// (sim::pub_task).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numbers>
#include <random>
#include <string_view>

#include "icd/sim.h"
#include "rt/awaitable.h"
#include "rt/sleep.h"
#include "tarnwick/connections/random.h"
#include "tarnwick/connections/sim.h"
#include "tarnwick/connections/steady_clock.h"
#include "trace/trace.h"
#include "velloc_rpc/server/sender.h"

namespace tarnwick::connections::sim::impls {

inline constexpr std::string_view TRACE_TARGET = "tarnwick::connections::sim";

using connections::SteadyClock;

// A reading n * pi under sequence number n on every tick of a grid that starts now (ticks missed
// while a send waits come one after another), and a canned log line whenever one is due: the
// first at once, each next one a random whole number of milliseconds after the previous send
// ended. When both are due the order is drawn. Ends, with its WARN line, at the first failed send.
template <velloc_rpc::server::WireTx Tx, class Clock>
rt::awaitable<void> publish(velloc_rpc::server::Sender<Tx> sender, PubTiming timing, Clock clock) {
  auto next_tick = clock.now();
  auto next_log = next_tick;
  std::uint32_t n = 0;
  for (;;) {
    const auto now = clock.now();
    const bool tick_due = now >= next_tick;
    const bool log_due = now >= next_log;
    if (!tick_due && !log_due) {
      co_await clock.sleep_until(std::min(next_tick, next_log));
      continue;
    }
    if (tick_due && (!log_due || (thread_rng()() & 1U) != 0)) {
      const tarnwick_sim_icd::Temperature reading{static_cast<double>(n) * std::numbers::pi};
      const auto sent = co_await sender.template publish<tarnwick_sim_icd::TemperatureTopic>(
          velloc_rpc::header::SeqNum::seq4(n), reading);
      if (!sent) {
        TRACE_WARN("Simulator publish task ending");
        co_return;
      }
      ++n;
      next_tick += timing.period;
    } else {
      std::uniform_int_distribution<std::size_t> pick(0, CANNED_LOG_LINES.size() - 1);
      const auto sent = co_await sender.log_str(CANNED_LOG_LINES[pick(thread_rng())]);
      if (!sent) {
        TRACE_WARN("Simulator logging task ending");
        co_return;
      }
      std::uniform_int_distribution<std::int64_t> gap(timing.log_gap_min.count(),
                                                      timing.log_gap_max.count() - 1);
      next_log = clock.now() + std::chrono::milliseconds(gap(thread_rng()));
    }
  }
}

}  // namespace tarnwick::connections::sim::impls
