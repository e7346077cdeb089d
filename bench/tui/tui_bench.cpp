// The terminal UI's frame: time to draw one frame (every registry read it makes, layout, the cell
// buffer) and send it to a pseudo-terminal, for each tab, with 1,000 devices whose histories fill
// the pane; and the bytes sent per frame when nothing changed (the goal is none) and when the tab
// changes.
//
//   tui_bench [frames per measurement, default 300]

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/uuid7.h"
#include "tarnwick/ui/app.h"
#include "tarnwick/ui/screen.h"
#include "testkit/files.h"
#include "velloc_schema/key.h"
#include "velloc_schema/schema.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;
using velloc_schema::key::Key;
using velloc_schema::schema::owned::OwnedNamedType;

constexpr std::uint16_t WIDTH = 120;
constexpr std::uint16_t HEIGHT = 40;
constexpr std::uint64_t DEVICES = 1000;
constexpr int ROWS_PER_TABLE = 40;  // more than the pane shows

template <class T>
OwnedNamedType schema_of() {
  return OwnedNamedType::from(velloc_schema::schema::named_type_of<T>());
}

void fill(const state::Devices& devices) {
  const OwnedNamedType u32 = schema_of<std::uint32_t>();
  const velloc_rpc::host_client::TopicReport topic{"sensor/temperature", Key::from_u64(11), u32};
  const velloc_rpc::host_client::EndpointReport endpoint{"led/set", Key::from_u64(12), u32,
                                                         Key::from_u64(13), u32};
  for (std::uint64_t serial = 1; serial <= DEVICES; ++serial) {
    state::DeviceState d;
    d.serial = serial;
    d.name = "DEVICE-" + std::to_string(serial);
    d.connected = serial % 3 == 0 ? ConnectionState::Disconnected : ConnectionState::Connected;
    d.schema.topics_out.push_back(topic);
    d.schema.endpoints.push_back(endpoint);
    {
      state::RegistryTx write(devices.keyspace());
      devices.tables().devices.insert(write.tx(), state::Serial64::from_u64(serial), d);
      std::move(write).commit();
    }
    for (int i = 0; i < ROWS_PER_TABLE; ++i) {
      devices.record_log(serial, LogEntry::create("log line " + std::to_string(i)));
      devices.record_topic_out(serial, state::new_uuid_v7(), topic, {static_cast<std::uint8_t>(i)});
      devices.record_endpoint(serial, state::new_uuid_v7(), "led/set", Key::from_u64(12),
                              static_cast<std::uint32_t>(i), {static_cast<std::uint8_t>(i)});
    }
  }
  static constexpr std::array<std::string_view, 2> NAMES{"message", "n"};
  static constexpr trace::Metadata META{
      "event ui.cpp:1",          "bench", trace::Level::Info, "bench", "ui.cpp", 1, NAMES,
      trace::CallsiteKind::Event};
  for (std::uint64_t i = 0; i < 200; ++i) {
    const trace::Field fields[] = {{"message", trace::Value::str("an event")},
                                   {"n", trace::Value::u64(i)}};
    devices.record_trace(state::new_uuid_v7(), tracing::borrowed::Event{fields, &META, {}});
  }
}

struct Stats {
  double mean_us;
  double p99_us;
};

Stats stats_of(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {sum / static_cast<double>(us.size()), us[us.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  if (!ui::use_utf8_ctype()) return 1;
  testkit::TempDir dir("tui_bench");
  auto devices =
      state::Devices::open(dir.path() / "db", config::StorageLimits{}, config::BridgePolicy{});
  const auto fill_start = Clock::now();
  fill(*devices);
  std::printf("filled %llu devices in %.1f s\n", static_cast<unsigned long long>(DEVICES),
              std::chrono::duration<double>(Clock::now() - fill_start).count());

  int master = -1, slave = -1;
  winsize ws{HEIGHT, WIDTH, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return 1;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[65536];
    while (!done) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) received += static_cast<std::uint64_t>(n);
      }
    }
  });
  // Everything sent so far, once the reader has caught up.
  auto settled = [&] {
    std::uint64_t before = 0;
    do {
      before = received;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (received != before);
    return before;
  };

  auto screen = ui::Screen::open(slave);
  if (!screen) return 1;
  app::MainWindow main(devices);
  auto draw = [&] { return (*screen)->draw([&](ui::Buffer& b) { app::draw_frame(b, main); }); };
  draw();  // the device list is read and the first device selected
  main.window.selected = state::Serial64::from_u64(DEVICES / 2);  // deep in the list: scrolled

  std::printf("%-14s %10s %10s %18s %20s\n", "tab", "mean us", "p99 us", "idle bytes/frame",
              "bytes on tab change");
  for (std::uint8_t tab = 0; tab <= ui::normal_window::LAST_TAB; ++tab) {
    const std::uint64_t before_change = settled();
    main.window.tab = tab;
    draw();
    const std::uint64_t change_bytes = settled() - before_change;
    std::vector<double> us;
    const std::uint64_t idle_start = settled();
    for (int i = 0; i < frames; ++i) {
      const auto t0 = Clock::now();
      if (!draw()) return 1;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const std::uint64_t idle_bytes = settled() - idle_start;
    const Stats s = stats_of(us);
    std::printf("%-14s %10.0f %10.0f %18.2f %20llu\n",
                std::string(ui::normal_window::TAB_TITLES[tab]).c_str(), s.mean_us, s.p99_us,
                static_cast<double>(idle_bytes) / frames,
                static_cast<unsigned long long>(change_bytes));
  }
  done = true;
  reader.join();
  screen->reset();
  ::close(master);
  ::close(slave);
  return 0;
}
