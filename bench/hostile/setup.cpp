#include "setup.h"

#include <numbers>
#include <regex>

#include "icd/interface_tester.h"
#include "icd/rest.h"
#include "icd/sim.h"
#include "icd/tarnsock.h"
#include "rt/task.h"
#include "tarnwick/api/tarnsock/client_testing.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/uuid7.h"

namespace hostile {

namespace tsi = tarnwick_api_icd::tarnsock;
using namespace std::chrono_literals;

std::string Target::history_target() const {
  return "/api/devices/" + serial_text + "/topics?path=" + temperature.path +
         "&key=" + temperature_key + "&count=65536";
}

std::string Target::listen_target() const {
  return "/api/devices/" + serial_text + "/listen?path=" + temperature.path +
         "&key=" + temperature_key;
}

std::optional<Target> find_target(const Service& service) {
  using tarnwick::api::tarnsock::testing::TestClient;
  TestClient sdk = TestClient::plain(service.sdk_port());
  Target t;
  std::uint64_t tester = 0;
  for (const tsi::DeviceData& d : sdk.call<tsi::GetDevicesEndpoint>({})) {
    if (d.is_connected && d.manufacturer == "Simulator" && (t.serial == 0 || d.serial < t.serial)) {
      t.serial = d.serial;
    }
    if (d.is_connected && d.manufacturer == "InterfaceTester" &&
        (tester == 0 || d.serial < tester)) {
      tester = d.serial;
    }
  }
  const auto report = sdk.call<tsi::GetSchemasEndpoint>(t.serial);
  const auto tester_report = sdk.call<tsi::GetSchemasEndpoint>(tester);
  if (t.serial == 0 || tester == 0 || !report || !tester_report) return std::nullopt;
  for (const auto& e : tester_report->endpoints) {
    if (e.path == tarnwick_sim_icd::interface_tester::MapStrNumEndpoint::PATH) t.map_numbers = e;
  }
  t.tester_serial_text = tarnwick_api_icd::rest::hex64_text(tester);
  for (const auto& topic : report->topics_out) {
    if (topic.path == tarnwick_sim_icd::TemperatureTopic::PATH) t.temperature = topic;
  }
  for (const auto& e : report->endpoints) {
    if (e.path == tarnwick_sim_icd::SetStatusLedEndpoint::PATH) t.led_set = e;
    if (e.path == tarnwick_sim_icd::GetStatusLedEndpoint::PATH) t.led_get = e;
  }
  t.serial_text = tarnwick_api_icd::rest::hex64_text(t.serial);
  const HttpReply schemas =
      http_exchange(service.http_port(), nullptr,
                    http_get(service.http_port(), "/api/devices/" + t.serial_text + "/schemas"),
                    Clock::now() + 5s);
  const std::regex topic("\"path\":\"" + t.temperature.path + "\",\"key\":\"([0-9A-F]{16})\"");
  std::smatch m;
  if (!std::regex_search(schemas.body, m, topic) || t.led_set.path.empty() ||
      t.map_numbers.path.empty()) {
    return std::nullopt;
  }
  t.temperature_key = m[1].str();
  return t;
}

void fill_history(const std::filesystem::path& db, const Target& target, int rows) {
  auto devices = tarnwick::state::Devices::open(db, {}, {});
  for (int i = 0; i < rows; ++i) {
    std::vector<std::uint8_t> body;
    velloc::ser::serialize_into(body, tarnwick_sim_icd::Temperature{i * std::numbers::pi});
    rt::block_on(devices->record_topic_out(target.serial, tarnwick::state::new_uuid_v7(),
                                           target.temperature, std::move(body)));
  }
}

}  // namespace hostile
