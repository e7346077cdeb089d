#pragma once
// The steady clock as the loops that are generic over their clock use it (now(), sleep_until()),
// waited on with the runtime's timers. Tests give those loops a virtual clock instead.

#include <chrono>

#include "rt/awaitable.h"
#include "rt/sleep.h"

namespace tarnwick::connections {

struct SteadyClock {
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  time_point now() const { return std::chrono::steady_clock::now(); }
  rt::awaitable<void> sleep_until(time_point t) const { return rt::sleep(t - now()); }
};

}  // namespace tarnwick::connections
