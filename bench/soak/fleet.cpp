/*
 * Picks out the device calls and temperature topics of a running service, then turns them into the
 * bytes its clients send. find_fleet runs first, and the request builders only read what it
 * gathered, so client threads can share one fleet. Sequence numbers come from one counter common
 * to both APIs.
 */
#include "fleet.h"

#include <fmt/format.h>

#include <atomic>

#include "icd/interface_tester.h"
#include "icd/rest.h"
#include "icd/sim.h"
#include "icd/tarnsock.h"
#include "tarnwick/api/tarnsock/client_testing.h"

namespace soak {

namespace tsi = tarnwick_api_icd::tarnsock;
using tarnwick_api_icd::rest::foreign::Key;

std::string Fleet::Topic::listen_target() const {
  return "/api/devices/" + serial_text + "/listen?path=" + report.path +
         "&key=" + Key::from(report.key).text;
}

Fleet find_fleet(const live::Service& service) {
  using tarnwick::api::tarnsock::testing::TestClient;
  TestClient sdk = TestClient::plain(service.sdk_port());
  Fleet fleet;
  for (const tsi::DeviceData& d : sdk.call<tsi::GetDevicesEndpoint>({})) {
    if (!d.is_connected) continue;
    const auto report = sdk.call<tsi::GetSchemasEndpoint>(d.serial);
    // A device without a schema report is left out and the search goes on.
    if (!report) continue;
    const std::string text = tarnwick_api_icd::rest::hex64_text(d.serial);
    // Adds a call only if the device reported an endpoint at this path, and takes the keys from
    // that report. Both value and json must say the same thing, since each API sends its own form.
    const auto call = [&](std::string_view path, auto value, std::string json) {
      for (const auto& e : report->endpoints) {
        if (e.path != path) continue;
        std::vector<std::uint8_t> body;
        velloc::ser::serialize_into(body, value);
        fleet.calls.push_back({d.serial, text, e, std::move(body), std::move(json)});
      }
    };
    if (d.manufacturer == "Simulator") {
      call(tarnwick_sim_icd::SetStatusLedEndpoint::PATH, tarnwick_sim_icd::Rgb8{1, 2, 3},
           R"({"r":1,"g":2,"b":3})");
      call(tarnwick_sim_icd::GetStatusLedEndpoint::PATH, velloc::Unit{}, "null");
      for (const auto& topic : report->topics_out) {
        if (topic.path == tarnwick_sim_icd::TemperatureTopic::PATH) {
          fleet.temperatures.push_back({d.serial, text, topic});
        }
      }
    } else if (d.manufacturer == "InterfaceTester") {
      call(tarnwick_sim_icd::interface_tester::InvertEndpoint::PATH, true, "true");
    }
  }
  return fleet;
}

std::uint32_t next_seq() {
  // Atomic, so callers on different threads get different numbers: 1, 2, 3 and on, wrapping to 0
  // after 4294967295.
  static std::atomic<std::uint32_t> seq{1};
  return seq++;
}

std::string sdk_proxy(const Call& call, std::uint32_t seq) {
  const auto& e = call.endpoint;
  // The same number goes into the frame and into the request it carries.
  return live::sdk_frame<tsi::ProxyEndpoint>(
      seq, tsi::ProxyRequest{call.serial, e.path, e.req_key, e.resp_key, seq, call.body});
}

std::string rest_proxy(const Call& call, std::uint16_t port, std::uint32_t seq) {
  const auto& e = call.endpoint;
  // Doubled braces print as single ones. The body goes in unquoted, so json_body must itself be
  // valid JSON: null gives "body":null.
  const std::string json =
      fmt::format(R"({{"path":"{}","req_key":"{}","resp_key":"{}","seq_no":{},"body":{}}})", e.path,
                  Key::from(e.req_key).text, Key::from(e.resp_key).text, seq, call.json_body);
  // Content-Length has to match the body's bytes exactly, or the next request on the kept
  // connection would be read from the wrong place.
  return fmt::format(
      "POST /api/devices/{}/proxy HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\n\r\n{}",
      call.serial_text, port, json.size(), json);
}

std::string sdk_starts(const Fleet& fleet) {
  std::string starts;
  // Each start takes its own number; with no topics the result is empty.
  for (const Fleet::Topic& t : fleet.temperatures) {
    starts += live::sdk_frame<tsi::StartStreamEndpoint>(
        next_seq(), tsi::StreamStartRequest{t.serial, t.report.path, t.report.key});
  }
  return starts;
}

std::string listen_upgrade(const Fleet::Topic& topic, std::uint16_t port) {
  return live::http_get(port, topic.listen_target(),
                        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
                        "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
                        false);
}

}  // namespace soak
