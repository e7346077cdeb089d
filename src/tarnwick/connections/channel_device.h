#pragma once
// What the simulated devices share: the in-memory link between a device and its host client, and
// the start of a device's server task.
//
//   auto [host, device] = make_link();
//   spawn_server(Sender<ChannelWireTx>(device.tx, width), std::move(device.rx), app);
//   HostClient client = connect(std::move(host));

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "rt/mpsc.h"
#include "tarnwick/stopper.h"
#include "velloc_rpc/host_client/host_client.h"
#include "velloc_rpc/host_client/util.h"
#include "velloc_rpc/server/impls/test_channels.h"
#include "velloc_rpc/server/server.h"

namespace tarnwick::connections {

using Frame = std::vector<std::uint8_t>;
using velloc_rpc::server::impls::test_channels::ChannelWireRx;
using velloc_rpc::server::impls::test_channels::ChannelWireTx;
using DeviceSender = velloc_rpc::server::Sender<ChannelWireTx>;

// Frames each queue of a link holds before its senders wait.
inline constexpr std::size_t LINK_DEPTH = 64;
// The receive buffer of a simulated device: the largest frame it accepts.
inline constexpr std::size_t RECEIVE_BUFFER_LEN = 1024;

// The host's ends of a link.
struct HostEnds {
  rt::mpsc::Sender<Frame> to_device;
  rt::mpsc::Receiver<Frame> to_host;
};

// The device's ends of a link, both attached to the device's own stop signal.
struct DeviceEnds {
  ChannelWireTx tx;
  ChannelWireRx rx;
  velloc_rpc::host_client::util::Stopper stop;
};

// Two queues of LINK_DEPTH frames and a new, open stop signal.
std::pair<HostEnds, DeviceEnds> make_link();

// Starts the device's server, with a zero-filled receive buffer of RECEIVE_BUFFER_LEN bytes, as a
// detached task that the process-wide stop signal ends.
template <class App>
void spawn_server(DeviceSender sender, ChannelWireRx rx, App app) {
  using Server = velloc_rpc::server::Server<ChannelWireTx, ChannelWireRx, App>;
  Server server(std::move(sender), std::move(rx), Frame(RECEIVE_BUFFER_LEN), std::move(app));
  stopper::spawn(Server::run(std::move(server)));
}

// The host client over the host's ends, its workers started.
velloc_rpc::host_client::HostClient connect(HostEnds host);

}  // namespace tarnwick::connections
