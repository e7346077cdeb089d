#pragma once
// The Simulator: a velloc-rpc device that lives inside the service and behaves like a small board.
// It answers ping, the schema report and the hub's serial request, keeps a status-LED colour that
// can be set and read, resets into oblivion through "simulator/bootloader/reset", publishes a
// temperature reading every 500 ms and writes canned log lines at random intervals.
//
//   HostClient client = sim::new_device(serial);   // on the runtime; the device runs from here on
//
// The device ends when its reset endpoint closes its own stop signal, when its host client is
// gone, or when the process-wide stop signal closes; the client's connection then ends
// (client.wait_closed() completes). Nothing outlives the device: a device rebuilt with the same
// serial starts afresh (LED black, log lines numbered from 0).

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "rt/awaitable.h"
#include "tarnwick/connections/channel_device.h"
#include "velloc_rpc/host_client/host_client.h"

namespace tarnwick::connections::sim {

// The publishing task's clock: readings every `period` on a fixed grid (missed ticks come in a
// burst), log lines `log_gap_min` to just under `log_gap_max` apart, drawn in whole milliseconds.
// Tests shorten them.
struct PubTiming {
  std::chrono::milliseconds period{500};
  std::chrono::milliseconds log_gap_min{500};
  std::chrono::milliseconds log_gap_max{5000};
};

// The lines the device logs, chosen uniformly at random.
extern const std::array<std::string_view, 35> CANNED_LOG_LINES;

// Builds a Simulator with the given serial, starts its server and publishing tasks through the
// stop-signal starter and returns the host client connected to it. Call it on the runtime.
velloc_rpc::host_client::HostClient new_device(std::uint64_t serial, PubTiming timing = {});

// Publishes Temperature { n * pi } with sequence number n (n = 0, 1, ...) every tick and logs
// canned lines, each when due (a random one first when both are); ends, with a WARN line, at the
// first send that fails.
rt::awaitable<void> pub_task(DeviceSender sender, PubTiming timing = {});

namespace impls {

// new_device without the client: the host's ends of the running device's link.
HostEnds spawn_device(std::uint64_t serial, PubTiming timing = {});

}  // namespace impls
}  // namespace tarnwick::connections::sim
