#pragma once
// The REST API's endpoint table and its request logger, made anew for every server instance.
//
//   Api api = build_api(decors);   // throws when an entry does not register or the logger fails
//
// Endpoints are registered in a fixed order, then (in the cross-origin mode only) one OPTIONS
// twin for each, in the same order, answering the browsers' preflight requests.

#include <memory>

#include "rt/awaitable.h"
#include "tarnwick/api/rest/conventions.h"
#include "tarnwick/api/rest/router.h"

namespace spdlog {
class logger;
}

namespace tarnwick::api::rest {

struct Api {
  EndpointTable table;
  std::shared_ptr<spdlog::logger> logger;
};

Api build_api(bool decors);

// The request logger of one server instance: asynchronous, a queue of 1024 records drained by a
// thread of its own, critical records only, to standard error (coloured only on a terminal).
std::shared_ptr<spdlog::logger> make_request_logger();

// GET /api/devices: every stored device, in serial order.
rt::awaitable<HandlerResult> handle_get_devices(std::shared_ptr<const Context> ctx, Params params);
// GET /api/devices/{devid}/schemas: the device's stored schema report.
rt::awaitable<HandlerResult> handle_get_schemas(std::shared_ptr<const Context> ctx, Params params);
// POST /api/devices/{devid}/proxy: one request to a device endpoint, its answer in JSON.
rt::awaitable<HandlerResult> handle_proxy(std::shared_ptr<const Context> ctx, Params params);
// POST /api/devices/{devid}/publish: one message to a device-bound topic, answered once queued.
rt::awaitable<HandlerResult> handle_publish(std::shared_ptr<const Context> ctx, Params params);

}  // namespace tarnwick::api::rest
