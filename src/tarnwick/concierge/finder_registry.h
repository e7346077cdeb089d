#pragma once
// What a device finder (the USB watcher, a bridge worker) asks of the registry: the whole of it
// is these three calls, so the finders are written against this concept and work with the
// service's registry and with a test's stand-in alike.
//
// - register_observed(info): the id under which the device may be handed to management, or none
//   while a device with the same USB strings is being set up or managed (synchronous);
// - mark_disconnected(serial, id): the observed record `id` may be registered again; with a
//   serial, that device's record and live connection end too;
// - get_conn(serial): the live client of a serial, if any.

#include <concepts>
#include <cstdint>
#include <optional>

#include "rt/awaitable.h"
#include "tarnwick/device_info.h"
#include "velloc/uuid.h"
#include "velloc_rpc/host_client/host_client.h"

namespace tarnwick::concierge {

template <class R>
concept FinderRegistry = requires(R& r, const DeviceInfo& info, std::optional<std::uint64_t> serial,
                                  velloc::Uuid id, std::uint64_t s) {
  { r.register_observed(info) } -> std::same_as<std::optional<velloc::Uuid>>;
  { r.mark_disconnected(serial, id) } -> std::same_as<rt::awaitable<void>>;
  {
    r.get_conn(s)
    } -> std::same_as<rt::awaitable<std::optional<velloc_rpc::host_client::HostClient>>>;
};

}  // namespace tarnwick::concierge
