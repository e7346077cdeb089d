/*
 * Builds the in-memory link of a simulated device from two bounded queues, one per direction, and
 * makes a host client from the host's ends.
 */
#include "tarnwick/connections/channel_device.h"

#include "velloc_rpc/host_client/test_channels.h"

namespace tarnwick::connections {

std::pair<HostEnds, DeviceEnds> make_link() {
  // The ends are crossed below: the host sends into the queue the device receives from, and the
  // other way round.
  auto [to_device_tx, to_device_rx] = rt::mpsc::channel<Frame>(LINK_DEPTH);
  auto [to_host_tx, to_host_rx] = rt::mpsc::channel<Frame>(LINK_DEPTH);
  velloc_rpc::host_client::util::Stopper stop;
  return {HostEnds{std::move(to_device_tx), std::move(to_host_rx)},
          DeviceEnds{ChannelWireTx(std::move(to_host_tx), stop),
                     ChannelWireRx(std::move(to_device_rx), stop), stop}};
}

velloc_rpc::host_client::HostClient connect(HostEnds host) {
  return velloc_rpc::host_client::test_channels::new_from_channels(std::move(host.to_device),
                                                                   std::move(host.to_host));
}

}  // namespace tarnwick::connections
