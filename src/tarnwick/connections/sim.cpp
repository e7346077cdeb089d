/*
 * Puts the Simulator together from a compile-time schema table, a dispatch object and two tasks.
 * spawn_device makes a link, starts the publishing and server tasks on its device end and returns
 * the host end, which new_device turns into a client. Requests reach SimulatorApp::handle in the
 * server task, and dispatch leads them to an answer overload. The publishing task shares only the
 * link with the server, not the LED colour or the serial.
 */
#include "tarnwick/connections/sim.h"

#include "icd/sim.h"
#include "tarnwick/connections/sim_pub.h"
#include "velloc_rpc/server/dispatch.h"

namespace tarnwick::connections::sim {

namespace {

namespace icd = tarnwick_sim_icd;
namespace simulator = tarnwick_sim_icd::simulator;
using velloc_rpc::header::SeqNum;
using velloc_rpc::header::VarKeyKind;
using velloc_rpc::server::DeviceSchemaTable;

// The key width chosen here must agree with the SimulatorApp argument and is also given to the
// sender in spawn_device.
constexpr DeviceSchemaTable TABLE =
    velloc_rpc::server::make_table<simulator::Types, simulator::Endpoints, simulator::TopicsIn,
                                   simulator::TopicsOut>(VarKeyKind::Key1);
// The table has to refer to the endpoint list's own array, not to a copy, as dispatch is given
// both.
static_assert(TABLE.endpoints.data() == simulator::Endpoints::ENTRIES.data());
static_assert(TABLE.types.size() == 7 && TABLE.endpoints.size() == 6 &&
              TABLE.topics_out.size() == 3);
// Six request keys, six different bytes: one byte is enough for this device.
static_assert(velloc_rpc::server::request_keys_distinct(TABLE));

}  // namespace

namespace impls {

// The Simulator's dispatch object; its handlers run inside the server task, one request at a time,
// so the LED colour needs no lock.
template <std::size_t KeyWidth>
struct SimulatorApp {
  // Stops the build if the table's key width changes and the template argument in spawn_device
  // does not follow.
  static_assert(KeyWidth == velloc_rpc::header::key_width(TABLE.min_key_width));

  velloc_rpc::host_client::util::Stopper stop_cell;  // the device's own stop signal
  std::uint64_t serial = 0;
  icd::Rgb8 status_led{};

  template <velloc_rpc::server::WireTx Tx>
  rt::awaitable<std::expected<void, typename Tx::Error>> handle(
      velloc_rpc::server::Sender<Tx>& sender, const velloc_rpc::header::VarHeader& h,
      std::span<const std::uint8_t> body) {
    // Hands back dispatch's awaitable directly; h and body are only borrowed, so they must stay
    // valid until it completes.
    return velloc_rpc::server::dispatch(simulator::Endpoints{}, *this, sender, TABLE, h, body);
  }

  std::uint32_t answer(velloc_rpc::standard_icd::PingEndpoint, std::uint32_t v) const { return v; }
  // The unnamed first parameter is a tag that selects the overload; several endpoints take the
  // same Unit request and differ by nothing else.
  std::uint64_t answer(tarnwick_fw_icd::GetUniqueIdEndpoint, velloc::Unit) const { return serial; }
  // The reply races the closed signal and may be lost; the link ends either way.
  velloc::Unit answer(icd::BootloaderResetEndpoint, velloc::Unit) const {
    stop_cell.stop();
    return {};
  }
  velloc::Unit answer(icd::SetStatusLedEndpoint, icd::Rgb8 colour) {
    status_led = colour;
    return {};
  }
  icd::Rgb8 answer(icd::GetStatusLedEndpoint, velloc::Unit) const { return status_led; }
};

HostEnds spawn_device(std::uint64_t serial, PubTiming timing) {
  auto [host, device] = make_link();
  // The app gets a copy of the link's stop signal, so a reset request handled by the app ends this
  // device and no other.
  SimulatorApp<1> app{device.stop, serial, {}};
  DeviceSender sender(device.tx, TABLE.min_key_width);
  // The publishing task takes a copy of the sender. This must come before the next line, which
  // moves the sender away.
  stopper::spawn(pub_task(sender, timing));
  spawn_server(std::move(sender), std::move(device.rx), std::move(app));
  // host is a structured binding, which a plain return would copy; the explicit move hands over
  // the link ends instead.
  return std::move(host);
}

}  // namespace impls

// The size is written both here and in the header. A list with fewer lines would still compile and
// leave empty entries at its end, which could then be drawn.
const std::array<std::string_view, 35> CANNED_LOG_LINES{
    "I hope you have a nice day",
    "Reticulating splines",
    "Increasing maximum power",
    "Performing calibrations",
    "Calibrations complete",
    "Processing bulk data",
    "Performing cleanup actions",
    "Below minimum threshold",
    "Holding within tolerances",
    "Restarting control system",
    "Unexpected: Everything went better than expected",
    "Device operating normally",
    "Synchronization locked, continuing",
    "Starting path traversal",
    "Sensor reconfigured",
    "Enumerating decision tree nodes",
    "Starting data transfer",
    "Data transfer continuing",
    "Data transfer interrupted",
    "Data transfer complete",
    "Tuning control parameters",
    "Boot sequence started",
    "Boot sequence completed",
    "Beginning power-on self check",
    "Power-on self check completed",
    "Status: Nominal",
    "Overclocking to meet demand",
    "Unusual reading detected",
    "TODO: What? How did we even get here?",
    "Untrusted data received",
    "Rejected unexpected values from sensor",
    "Beginning entropy collection",
    "Maximum entropy reached",
    "Telemetry link established",
    "Launching decoy flares",
};

velloc_rpc::host_client::HostClient new_device(std::uint64_t serial, PubTiming timing) {
  return connect(impls::spawn_device(serial, timing));
}

rt::awaitable<void> pub_task(DeviceSender sender, PubTiming timing) {
  // The clock is an argument of publish, so the publishing loop itself is not tied to this one.
  return impls::publish(std::move(sender), timing, impls::SteadyClock{});
}

}  // namespace tarnwick::connections::sim
