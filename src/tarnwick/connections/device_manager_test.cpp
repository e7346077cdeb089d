// The simulated-device managers against a real registry in a temporary folder, with short waits.

#include "tarnwick/connections/device_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "rt/sleep.h"
#include "rt/task.h"
#include "tarnwick/state/registry_tx.h"
#include "testkit/files.h"
#include "velloc_rpc/host_client/testing.h"

namespace tarnwick::connections {
namespace {

using namespace std::chrono_literals;
using state::Serial64;
using testkit::TempDir;

constexpr ManagerTiming QUICK{1ms, 0ms};
const DeviceInfo STORED_SIM{"S", "Simulator", "Product"};

class Manager : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<state::Devices> devices =
      state::Devices::open(dir.path() / "db", config::StorageLimits{}, config::BridgePolicy{});

  void put_device(std::uint64_t serial, DeviceInfo info, ConnectionState connected) {
    state::DeviceState d;
    d.serial = serial;
    d.info = std::move(info);
    d.connected = connected;
    state::RegistryTx write(devices->keyspace());
    devices->tables().devices.insert(write.tx(), Serial64::from_u64(serial), d);
    std::move(write).commit();
  }

  // Runs a manager to its end; what it queued, with the log lines of its target. The devices'
  // clients are closed afterwards, which ends them.
  std::vector<DeviceInfo> run(bool simulators, std::uint8_t count,
                              std::vector<std::string>* lines = nullptr) {
    velloc_rpc::host_client::testing::LogCapture capture(
        simulators ? "tarnwick::connections::sim" : "tarnwick::connections::sim2");
    std::vector<DeviceInfo> out;
    std::vector<std::string> seen;
    rt::block_on([&]() -> rt::awaitable<void> {
      auto [tx, rx] = concierge::manage_queue();
      if (simulators) {
        co_await sim::device_manager(devices, std::move(tx), count, QUICK);
      } else {
        co_await sim2::device_manager(devices, std::move(tx), count, QUICK);
      }
      for (;;) {
        std::optional<concierge::ManageData> d = co_await rx.recv();
        if (!d) break;
        EXPECT_EQ(observed(d->observed_id), "Observed");
        d->client.close();
        out.push_back(d->info);
      }
      // A closed Simulator notices at its next reading and logs the end of its tasks; wait for
      // every device made to have done so, so that none traces while the capture is taken down.
      for (int i = 0; i < 20000; ++i) {
        for (std::string& l : capture.lines()) seen.push_back(std::move(l));
        if (!simulators || ended_simulators(seen) == made_devices(seen)) break;
        co_await rt::sleep(1ms);
      }
    }());
    if (lines) {
      // Not the manager's lines.
      lines->clear();
      for (std::string& l : seen) {
        if (!l.starts_with("WARN Simulator ")) lines->push_back(std::move(l));
      }
    }
    return out;
  }

  static std::size_t made_devices(const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l == "INFO Reusing existing sim device" || l == "INFO Making up a new guy to simulate";
    });
  }
  static std::size_t ended_simulators(const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("WARN Simulator "); });
  }

  std::string observed(const velloc::Uuid& id) {
    auto d = devices->tables().observed.get(id);
    return d ? std::string(state::state_types::debug_name(d->state)) : "absent";
  }
};

TEST(UsbSerialText, SixteenUpperCaseDigits) {
  EXPECT_EQ(usb_serial_text(0x1A), "000000000000001A");
  EXPECT_EQ(usb_serial_text(0xFEDCBA9876543210), "FEDCBA9876543210");
}

TEST_F(Manager, MakesUpNewDevicesWhenNoneIsStored) {
  std::vector<std::string> lines;
  auto made = run(true, 2, &lines);
  ASSERT_EQ(made.size(), 2u);
  for (const DeviceInfo& info : made) {
    EXPECT_EQ(info.usb_serial_number->size(), 16u);
    EXPECT_EQ(info.usb_manufacturer, "Simulator");
    EXPECT_EQ(info.usb_product, "Product");
  }
  EXPECT_NE(made[0].usb_serial_number, made[1].usb_serial_number);
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO Making up a new guy to simulate",
                                             "INFO Making up a new guy to simulate"}));
}

TEST_F(Manager, ReusesOnlyDisconnectedStoredDevicesOfItsKindOncePerRun) {
  put_device(1, STORED_SIM, ConnectionState::Disconnected);
  put_device(2, {"C", "Simulator", "Product"}, ConnectionState::Connected);
  put_device(3, {"P", "Simulator", "Other"}, ConnectionState::Disconnected);
  put_device(4, {"T", "InterfaceTester", "Product"}, ConnectionState::Disconnected);
  put_device(5, {"M", {}, "Product"}, ConnectionState::Disconnected);

  std::vector<std::string> lines;
  auto sims = run(true, 2, &lines);
  ASSERT_EQ(sims.size(), 2u);
  EXPECT_EQ(sims[0], STORED_SIM);
  EXPECT_EQ(sims[1].usb_manufacturer, "Simulator");
  EXPECT_EQ(sims[1].usb_serial_number->size(), 16u) << "the one candidate is not taken twice";
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO Reusing existing sim device",
                                             "INFO Making up a new guy to simulate"}));

  auto testers = run(false, 1, &lines);
  ASSERT_EQ(testers.size(), 1u);
  EXPECT_EQ(testers[0], (DeviceInfo{"T", "InterfaceTester", "Product"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO Reusing existing sim device"}));
}

TEST_F(Manager, ADeviceThatCannotBeRegisteredIsDroppedAndTheManagerGoesOn) {
  put_device(1, STORED_SIM, ConnectionState::Disconnected);
  ASSERT_TRUE(
      rt::block_on(devices->register_observed(STORED_SIM)));  // being set up by someone else
  std::vector<std::string> lines;
  // The stored device is chosen first: its registration fails and the manager carries on.
  auto made = run(true, 1, &lines);
  EXPECT_TRUE(made.empty());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "WARN Simulated device already observed, dropped unique_id=U64:1");
}

TEST_F(Manager, CountZeroMakesNothing) { EXPECT_TRUE(run(false, 0).empty()); }

TEST_F(Manager, EndsWhenTheQueueIsClosed) {
  rt::block_on([&]() -> rt::awaitable<void> {
    auto [tx, rx] = concierge::manage_queue();
    { auto gone = std::move(rx); }
    // A final wait this long would hold the test: the manager must end before it.
    co_await sim::device_manager(devices, std::move(tx), 3, ManagerTiming{1ms, 1h});
  }());
}

}  // namespace
}  // namespace tarnwick::connections
