// A headless service with two simulators and one interface tester, as an operator runs it: the
// devices are found, set up and recorded; a second run brings the stored simulated devices back.

#include "tarnwick/state/devices.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "icd/sim.h"
#include "operator.h"
#include "tarnwick/connections/sim.h"
#include "velloc/de.h"

namespace devices_test {
namespace {

namespace fs = std::filesystem;
using testkit::read_all;

const std::vector<std::string> ARGS{"--headless", "--simulator-devices", "2", "--interface-testers",
                                    "1"};
// Device set-up, every recording, and the managers' choices reach the console.
const std::map<std::string, std::string> ENV{
    {"TARNWICK_LOG", "tarnwick::state=debug,tarnwick::concierge=info,tarnwick::connections=info"},
    {"NO_COLOR", "1"}};

// The distinct numbers that follow `field` on the console lines holding every one of `marks`.
std::set<std::uint64_t> serials_on_lines(const std::string& out, std::vector<std::string> marks,
                                         std::string_view field) {
  std::set<std::uint64_t> serials;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const bool all = std::all_of(marks.begin(), marks.end(), [&](const std::string& m) {
      return line.find(m) != std::string::npos;
    });
    const auto at = line.find(field);
    if (!all || at == std::string::npos) continue;
    serials.insert(std::strtoull(line.c_str() + at + field.size(), nullptr, 10));
  }
  return serials;
}

class Devices : public e2e::Operator {
 protected:
  // Runs the service until three devices are set up and both simulators have had a temperature
  // reading and a log line recorded, then stops it.
  void run_until_recorded() {
    const pid_t pid = start(ARGS, ENV);
    const auto recorded = [&] {
      const std::string out = read_all(out_file());
      return serials_on_lines(out, {"Sub worker started"}, "unique_id=").size() >= 3 &&
             serials_on_lines(out, {"Topic publish out", "simulator/temperature"}, "unique_id=")
                     .size() >= 2 &&
             serials_on_lines(out, {"Log publish"}, "device=").size() >= 2;
    };
    // Log lines come 0.5 to 5 s apart, so this takes about 10 s at most.
    wait_until(pid, recorded);
    EXPECT_TRUE(recorded()) << read_all(out_file());
    stop(pid);
  }

  std::shared_ptr<tarnwick::state::Devices> registry() const {
    return tarnwick::state::Devices::open(data_dir() / "db", tarnwick::config::StorageLimits{},
                                          tarnwick::config::BridgePolicy{});
  }
};

TEST_F(Devices, SimulatedDevicesAreManagedRecordedAndBroughtBack) {
  run_until_recorded();
  std::set<std::uint64_t> first_serials;
  {
    auto devices = registry();
    const auto all = devices->all_devices();
    ASSERT_EQ(all.size(), 3u);
    int simulators = 0;
    for (const auto& [key, device] : all) {
      SCOPED_TRACE(device.name);
      first_serials.insert(device.serial);
      EXPECT_FALSE(device.schema.endpoints.empty());
      EXPECT_FALSE(device.schema.topics_out.empty());
      if (device.info.usb_manufacturer == "InterfaceTester") continue;
      ++simulators;
      EXPECT_EQ(device.info.usb_manufacturer, "Simulator");
      const auto logs = devices->most_recent_logs(key, 100);
      EXPECT_FALSE(logs.empty());
      for (const auto& [log_key, line] : logs) {
        const auto& canned = tarnwick::connections::sim::CANNED_LOG_LINES;
        EXPECT_NE(std::find(canned.begin(), canned.end(), line), canned.end()) << line;
      }
      const auto readings = devices->most_recent_topics_out_by_path_key(
          key, "simulator/temperature", tarnwick_sim_icd::TemperatureTopic::TOPIC_KEY, 100000);
      ASSERT_FALSE(readings.empty());
      std::vector<double> steps;  // newest first
      for (const auto& [topic_key, body] : readings) {
        const auto reading = velloc::de::from_bytes<tarnwick_sim_icd::Temperature>(
            std::span(body.data(), body.size()));
        ASSERT_TRUE(reading);
        // Readings count up in steps of pi.
        steps.push_back(reading->temp / std::numbers::pi);
        EXPECT_NEAR(steps.back(), std::round(steps.back()), 1e-9);
      }
      // From the first, published as the device's connection opened.
      EXPECT_EQ(steps.back(), 0.0);
    }
    EXPECT_EQ(simulators, 2);
  }

  // The same options again: the stored devices come back under their serials, none is added.
  const pid_t pid = start(ARGS, ENV);
  EXPECT_TRUE(wait_for_output(pid, "Reusing existing sim device", 3)) << read_all(out_file());
  const bool set_up = wait_until(pid, [&] {
    return serials_on_lines(read_all(out_file()), {"Sub worker started"}, "unique_id=").size() >= 3;
  });
  EXPECT_TRUE(set_up) << read_all(out_file());
  const std::string out = stop(pid).out;
  EXPECT_EQ(count_of(out, "Making up a new guy to simulate"), 0u);
  std::set<std::uint64_t> second_serials;
  for (const auto& [key, device] : registry()->all_devices()) second_serials.insert(device.serial);
  EXPECT_EQ(second_serials, first_serials);
}

}  // namespace
}  // namespace devices_test
