#include "tarnwick/api/rest/api.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "icd/rest.h"
#include "tarnwick/api/rest/history.h"
#include "tarnwick/api/rest/websocket.h"
#include "tarnwick/api/tarnsock/dispatch.h"
#include "tarnwick/state/devices.h"

namespace tarnwick::api::rest {
namespace {

using tarnwick_api_icd::rest::DeviceData;
namespace foreign = tarnwick_api_icd::rest::foreign;

constexpr std::size_t LOG_QUEUE = 1024;

enum class Preflight { Get, Post };

// One endpoint with the name of its preflight twin.
struct Row {
  Entry entry;
  std::string_view twin_id;
  Preflight twin_set;
};

rt::awaitable<HandlerResult> answer_preflight(std::shared_ptr<const Context> ctx, Preflight set) {
  co_return preflight(set == Preflight::Get ? ctx->maybe_decors_get_options()
                                            : ctx->maybe_decors_post_options());
}

Handler twin_of(Preflight set) {
  return [set](std::shared_ptr<const Context> ctx, Params) {
    return answer_preflight(std::move(ctx), set);
  };
}

// The endpoints in their registration order. The proxy, publish and stream endpoints take their
// places after the topic history, in that order. The history endpoints reserve their largest reply
// before they run. The device list and the schemas (and every preflight) answer at once: they read
// a snapshot and wait for nothing.
std::vector<Row> endpoint_rows() {
  return {
      {{"handle_get_devices", Method::Get, "/api/devices", handle_get_devices, "# Example Request",
        "curl -H 'Accept: application/json' https://127.0.0.1:4444/api/devices\n"
        "[{\"serial\":\"0000000000000001\",\"name\":\"left\",\"is_connected\":true,"
        "\"manufacturer\":\"Acme\",\"product\":\"Probe\"},{\"serial\":\"0000000000000002\","
        "\"name\":\"right\",\"is_connected\":false,\"manufacturer\":\"Acme\",\"product\":"
        "\"Probe\"}]",
        BodyKind::None, 0, true},
       "handle_get_devices_options",
       Preflight::Get},
      {{"handle_get_schemas", Method::Get, "/api/devices/{devid}/schemas", handle_get_schemas,
        "# Example",
        "curl https://127.0.0.1:4444/api/devices/0000000000000001/schemas\n"
        "The reply is the device's schema report in JSON.",
        BodyKind::None, 0, true},
       "handle_get_schemas_options",
       Preflight::Get},
      {{"handle_get_logs", Method::Get, "/api/devices/{devid}/logs", handle_get_logs, "# Example",
        "curl 'https://127.0.0.1:4444/api/devices/0000000000000001/logs?count=2'\n"
        "[{\"uuidv7\":\"0190c1f2-7a3b-7c4d-8e5f-6a7b8c9d0e1f\",\"msg\":\"booted\"},"
        "{\"uuidv7\":\"0190c1f2-7d10-7a2b-9c3d-4e5f60718293\",\"msg\":\"sensor ready\"}]",
        BodyKind::None, HISTORY_MAX_BODY},
       "handle_get_logs_options",
       Preflight::Get},
      {{"handle_get_logs_range", Method::Get, "/api/devices/{devid}/logs/range",
        handle_get_logs_range, "# Example",
        "curl 'https://127.0.0.1:4444/api/devices/0000000000000001/logs/range?"
        "uuid=0190c1f2-7a3b-7c4d-8e5f-6a7b8c9d0e1f&direction=After&count=4'\n"
        "curl 'https://127.0.0.1:4444/api/devices/0000000000000001/logs/range?"
        "unix_ms_ts=1719000000000&direction=After&count=4'\n"
        "Each answers up to four lines from the anchor on, the nearest last.",
        BodyKind::None, HISTORY_MAX_BODY},
       "handle_get_logs_range_options",
       Preflight::Get},
      {{"handle_get_topics", Method::Get, "/api/devices/{devid}/topics", handle_get_topics,
        "# Example",
        "curl 'https://127.0.0.1:4444/api/devices/0000000000000001/topics?"
        "path=sim/temperature&key=0123456789ABCDEF&count=3'\n"
        "[{\"uuidv7\":\"0190c1f2-7a3b-7c4d-8e5f-6a7b8c9d0e1f\",\"msg\":{\"temp\":21.5}},...]",
        BodyKind::None, HISTORY_MAX_BODY},
       "handle_get_topics_options",
       Preflight::Get},
      {{"handle_proxy", Method::Post, "/api/devices/{devid}/proxy", handle_proxy, "# Example",
        "curl -X POST -H 'Content-Type: application/json' "
        "https://127.0.0.1:4444/api/devices/0000000000000001/proxy -d "
        "'{\"path\":\"simulator/echo/twotup\",\"req_key\":\"7C383CF01905478A\","
        "\"resp_key\":\"7C383CF01905478A\",\"seq_no\":0,\"body\":[true,\"hi\"]}'\n"
        "{\"resp_key\":\"7C383CF01905478A\",\"seq_no\":0,\"body\":[true,\"hi\"]}",
        BodyKind::Proxy},
       "handle_proxy_options",
       Preflight::Post},
      {{"handle_publish",
        Method::Post,
        "/api/devices/{devid}/publish",
        handle_publish,
        "EXAMPLE TODO (simulator doesn't support incoming publish messages yet)",
        {},
        BodyKind::Publish},
       "handle_publish_options",
       Preflight::Post},
      {{"handle_listen", Method::Get, "/api/devices/{devid}/listen", handle_listen, "# Example",
        "websocat 'ws://127.0.0.1:4444/api/devices/0000000000000001/listen?"
        "path=simulator/temperature&key=0123456789ABCDEF'\n"
        "{\"msg\":{\"temp\":0.0},\"seq_no\":0}\n"
        "{\"msg\":{\"temp\":3.141592653589793},\"seq_no\":1}\n"
        "{\"msg\":{\"temp\":6.283185307179586},\"seq_no\":2}"},
       "handle_listen_options",
       Preflight::Get},
  };
}

}  // namespace

std::shared_ptr<spdlog::logger> make_request_logger() {
  // The logger holds its pool only weakly: with no other owner the pool's thread would end at
  // once and every line would be lost. One pool, kept as long as the process, serves the loggers
  // of every instance, and of connections that outlive theirs.
  static const auto pool = std::make_shared<spdlog::details::thread_pool>(LOG_QUEUE, 1);
  // Colours only when standard error is a terminal that has them.
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
  // A standard error that takes nothing (a pipe nobody reads) loses the oldest lines, never holds
  // up a connection.
  auto logger = std::make_shared<spdlog::async_logger>("tarnwick::api::rest", std::move(sink), pool,
                                                       spdlog::async_overflow_policy::overrun_oldest);
  logger->set_level(spdlog::level::critical);
  return logger;
}

Api build_api(bool decors) {
  Api api;
  std::vector<Row> rows = endpoint_rows();
  for (const Row& row : rows) api.table.add(row.entry);
  if (decors) {
    for (const Row& row : rows) {
      Entry twin{row.twin_id, Method::Options, row.entry.path, twin_of(row.twin_set), {}, {}};
      twin.answers_at_once = true;
      api.table.add(std::move(twin));
    }
  }
  api.logger = make_request_logger();
  return api;
}

// The array to_json(std::vector<DeviceData>) writes, each entry written as it is read.
rt::awaitable<HandlerResult> handle_get_devices(std::shared_ptr<const Context> ctx, Params) {
  // Room for an entry whose texts are short (its members around them take some 90 bytes): most
  // lists are then made without growing.
  constexpr std::size_t ENTRY_ROOM = 160;
  auto list = ctx->devices->device_list(state::accessor::Tail::Checked);
  std::string json;
  json.reserve(2 + list.size() * ENTRY_ROOM);
  json.push_back('[');
  for (auto& [serial, device] : list) {
    if (json.size() > 1) json.push_back(',');
    tarnwick_api_icd::rest::append_json(
        json,
        DeviceData{tarnwick_api_icd::rest::hex64_text(serial.to_u64()),
                   tarnsock::trim_white_space(device.name),
                   device.connected == ConnectionState::Connected,
                   std::move(device.info.usb_manufacturer), std::move(device.info.usb_product)});
  }
  json.push_back(']');
  co_return ctx->maybe_decors_resp(std::move(json));
}

rt::awaitable<HandlerResult> handle_get_schemas(std::shared_ptr<const Context> ctx, Params params) {
  auto device = check_device(*ctx, params.devid);
  if (!device) co_return std::unexpected(std::move(device.error()));
  co_return ctx->maybe_decors_resp(foreign::to_json(device->second.schema));
}

}  // namespace tarnwick::api::rest
