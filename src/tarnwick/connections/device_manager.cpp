/*
 * Runs the managers that feed simulated devices into device management; both public device_manager
 * functions only fill in a Kind and hand it to run_manager, the one shared loop. Each round waits,
 * picks a stored disconnected device or makes up a new one, starts it, registers it as observed
 * and then queues it. The order matters: the queued record carries the id that registration
 * returned. The devices registry is shared with the rest of the service and read afresh in each
 * round, while the set of reused serials belongs to one run.
 */
#include "tarnwick/connections/device_manager.h"

#include <fmt/format.h>

#include <functional>
#include <random>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rt/sleep.h"
#include "tarnwick/connections/random.h"
#include "tarnwick/connections/sim.h"
#include "tarnwick/connections/sim2.h"
#include "trace/trace.h"

namespace tarnwick::connections {
namespace {

constexpr std::string_view PRODUCT = "Product";

using velloc_rpc::host_client::HostClient;

// What sets the two kinds apart; the log callbacks carry each kind's trace target.
struct Kind {
  std::string_view manufacturer;
  // A plain function pointer, so the callbacks hold no state and a Kind can be copied into the
  // coroutine frame freely.
  HostClient (*make)(std::uint64_t serial);
  void (*reusing)();
  void (*making_up)();
  void (*not_registered)(std::uint64_t serial);
};

// All parameters are taken by value because the coroutine frame outlives the function that created
// it. With a count of 0 the loop is skipped and only the final wait remains.
rt::awaitable<void> run_manager(Kind kind, std::shared_ptr<state::Devices> devices,
                                concierge::ManageSender tx, std::uint8_t count,
                                ManagerTiming timing) {
  // Serials already brought back in this run: a device still being set up is not connected yet
  // and must not be built a second time.
  std::unordered_set<std::uint64_t> reused;
  for (unsigned i = 0; i < count; ++i) {
    co_await rt::sleep(timing.before_each);
    // Rebuilt in each round, so a device that connected or dropped during the waits is judged by
    // its present state.
    std::vector<std::pair<std::uint64_t, DeviceInfo>> candidates;
    for (auto& [key, d] : devices->all_devices()) {
      const std::uint64_t serial = key.to_u64();
      // A record without a manufacturer or product does not match, so it is never brought back.
      if (d.connected == ConnectionState::Disconnected &&
          d.info.usb_manufacturer == kind.manufacturer && d.info.usb_product == PRODUCT &&
          !reused.contains(serial)) {
        candidates.emplace_back(serial, std::move(d.info));
      }
    }
    std::uint64_t serial;
    DeviceInfo info;
    if (!candidates.empty()) {
      kind.reusing();
      // Both bounds are inclusive, hence size() - 1; the check for an empty list above keeps this
      // from wrapping around.
      std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
      auto& chosen = candidates[pick(thread_rng())];
      serial = chosen.first;
      info = std::move(chosen.second);
      // Marked before registration, so a device whose registration fails is not tried again in
      // this run.
      reused.insert(serial);
    } else {
      kind.making_up();
      serial = thread_rng()();
      info =
          DeviceInfo{usb_serial_text(serial), std::string(kind.manufacturer), std::string(PRODUCT)};
    }
    // The device is already running from here on, which is why the failure path below must close
    // its client.
    HostClient client = kind.make(serial);
    std::optional<velloc::Uuid> observed_id = co_await devices->register_observed(info);
    if (!observed_id) {
      kind.not_registered(serial);
      client.close();
      // The round is used up: a refused device is not replaced, so fewer than count devices may be
      // queued.
      continue;
    }
    concierge::ManageData data{std::move(info), std::move(client), *observed_id};
    auto sent = co_await tx.send(std::move(data));
    // A failed send means nobody takes devices any more; returning here also skips the final wait.
    if (!sent) co_return;
  }
  co_await rt::sleep(timing.at_end);
}

}  // namespace

std::string usb_serial_text(std::uint64_t serial) { return fmt::format("{:016X}", serial); }

}  // namespace tarnwick::connections

namespace tarnwick::connections::sim {
namespace {
constexpr std::string_view TRACE_TARGET = "tarnwick::connections::sim";
}  // namespace

rt::awaitable<void> device_manager(std::shared_ptr<state::Devices> devices,
                                   concierge::ManageSender tx, std::uint8_t count,
                                   ManagerTiming timing) {
  const Kind kind{
      "Simulator",
      [](std::uint64_t serial) { return new_device(serial); },
      [] { TRACE_INFO("Reusing existing sim device"); },
      [] { TRACE_INFO("Making up a new guy to simulate"); },
      [](std::uint64_t serial) {
        TRACE_WARN("Simulated device already observed, dropped", ("unique_id", serial));
      },
  };
  // This function is no coroutine itself: it returns run_manager's awaitable, which holds its own
  // copy of kind, so the local may go away.
  return run_manager(kind, std::move(devices), std::move(tx), count, timing);
}

}  // namespace tarnwick::connections::sim

namespace tarnwick::connections::sim2 {
namespace {
constexpr std::string_view TRACE_TARGET = "tarnwick::connections::sim2";
}  // namespace

rt::awaitable<void> device_manager(std::shared_ptr<state::Devices> devices,
                                   concierge::ManageSender tx, std::uint8_t count,
                                   ManagerTiming timing) {
  const Kind kind{
      "InterfaceTester",
      [](std::uint64_t serial) { return new_device(serial); },
      [] { TRACE_INFO("Reusing existing sim device"); },
      [] { TRACE_INFO("Making up a new guy to simulate"); },
      [](std::uint64_t serial) {
        TRACE_WARN("Simulated device already observed, dropped", ("unique_id", serial));
      },
  };
  return run_manager(kind, std::move(devices), std::move(tx), count, timing);
}

}  // namespace tarnwick::connections::sim2
