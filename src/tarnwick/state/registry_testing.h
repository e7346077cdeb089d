#pragma once
// A registry for tests, in a temporary folder, with the default storage limits.

#include <memory>

#include "tarnwick/state/devices.h"
#include "testkit/files.h"

namespace tarnwick::state::registry_testing {

inline std::shared_ptr<Devices> open_in(const testkit::TempDir& dir) {
  return Devices::open(dir.path() / "db", config::StorageLimits{}, config::BridgePolicy{});
}

}  // namespace tarnwick::state::registry_testing
