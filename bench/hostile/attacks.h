#pragma once
// The hostile clients, one function each. An attack runs until its window ends (or is cut short),
// closes every connection it opened, and returns a note on what it saw.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "live/client.h"
#include "live/service.h"
#include "setup.h"

namespace hostile {

struct Window {
  Clock::time_point end;
  const std::atomic<bool>& abort;  // raised when the service died or its memory passed the cap

  bool over() const { return abort || Clock::now() >= end; }
  void wait() const;
};

struct Attack {
  std::string name;
  bool tls = false;  // runs against the service with both APIs in tls-self-signed mode
  std::function<std::string(const Service&, const Target&, const Window&)> run;
};

// The attacks in their order, at full scale or (quick) about a quarter of it.
std::vector<Attack> attacks(bool quick);

}  // namespace hostile
