// The terminal UI's frame: time to draw one frame (every registry read it makes, layout, the cell
// buffer) and send it to a pseudo-terminal, for each tab, with 1,000 devices whose histories fill
// the pane; and the bytes sent per frame when nothing changed (the goal is none) and when the tab
// changes. Then the idle UI thread: the UI's whole loop (app::run_app, a frame at least every tick)
// on a pseudo-terminal with 200 devices and no key pressed, its thread's CPU time over a few
// seconds as a share of one core (the goal is under 3%).
//
//   tui_bench [frames per measurement, default 300] [idle seconds, default 5]
//
// Measured on 8 busy cores (load 5 to 14), devices with the simulated devices' schema reports:
// with ncursesw and every device record decoded whole for the list, a frame took 41 ms (mean, each
// tab) and the idle UI thread 26-27% of a core; with the list reading each record's head only and
// the frame composed here, 0.5-0.65 ms and 1.6-2.0%. A whole 120 x 40 frame is about 2.6-4.3 KB;
// an unchanged frame sends nothing.

#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rt/task.h"
#include "tarnwick/connections/sim.h"
#include "tarnwick/connections/sim2.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/uuid7.h"
#include "tarnwick/ui/app.h"
#include "tarnwick/ui/screen.h"
#include "testkit/bench_options.h"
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
constexpr std::uint64_t IDLE_DEVICES = 200;
constexpr int ROWS_PER_TABLE = 40;  // more than the pane shows

template <class T>
OwnedNamedType schema_of() {
  return OwnedNamedType::from(velloc_schema::schema::named_type_of<T>());
}

using velloc_rpc::host_client::SchemaReport;

// The schema report of a simulated device (the interface tester's when `tester`), as the service
// stores it.
SchemaReport simulated_report(bool tester) {
  return rt::block_on([](bool tester) -> rt::awaitable<SchemaReport> {
    velloc_rpc::host_client::HostClient client =
        tester ? connections::sim2::new_device(1) : connections::sim::new_device(1);
    auto report = co_await client.get_schema_report();
    client.close();
    co_return report ? std::move(*report) : SchemaReport{};
  }(tester));
}

void fill(const state::Devices& devices, std::uint64_t count) {
  const OwnedNamedType u32 = schema_of<std::uint32_t>();
  const velloc_rpc::host_client::TopicReport topic{"sensor/temperature", Key::from_u64(11), u32};
  const velloc_rpc::host_client::EndpointReport endpoint{"led/set", Key::from_u64(12), u32,
                                                         Key::from_u64(13), u32};
  // Devices alternate between the reports of the two kinds of simulated device, each with a
  // topic and an endpoint of its own added.
  const SchemaReport reports[2] = {simulated_report(false), simulated_report(true)};
  for (std::uint64_t serial = 1; serial <= count; ++serial) {
    state::DeviceState d;
    d.serial = serial;
    d.name = "DEVICE-" + std::to_string(serial);
    d.connected = serial % 3 == 0 ? ConnectionState::Disconnected : ConnectionState::Connected;
    d.schema = reports[serial % 2];
    d.schema.topics_out.push_back(topic);
    d.schema.endpoints.push_back(endpoint);
    {
      state::RegistryTx write(devices.keyspace());
      devices.tables().devices.insert(write.tx(), state::Serial64::from_u64(serial), d);
      std::move(write).commit();
    }
    for (int i = 0; i < ROWS_PER_TABLE; ++i) {
      rt::block_on(devices.record_log(serial, LogEntry::create("log line " + std::to_string(i))));
      rt::block_on(devices.record_topic_out(serial, state::new_uuid_v7(), topic,
                                            {static_cast<std::uint8_t>(i)}));
      rt::block_on(devices.record_endpoint(serial, state::new_uuid_v7(), "led/set",
                                           Key::from_u64(12), static_cast<std::uint32_t>(i),
                                           {static_cast<std::uint8_t>(i)}));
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

// Reads and drops everything the pseudo-terminal's program side writes, until `done`.
std::thread drain(int master, std::atomic<bool>& done, std::atomic<std::uint64_t>& received) {
  return std::thread([master, &done, &received] {
    char buf[65536];
    while (!done) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) received += static_cast<std::uint64_t>(n);
      }
    }
  });
}

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The UI loop as the service runs it, idle (no key) on a pseudo-terminal, with IDLE_DEVICES
// devices; prints its thread's share of a core, its frames and bytes over `seconds`.
int idle_ui(int seconds) {
  testkit::TempDir dir("tui_bench_idle");
  auto devices =
      state::Devices::open(dir.path() / "db", config::StorageLimits{}, config::BridgePolicy{});
  fill(*devices, IDLE_DEVICES);
  int master = -1, slave = -1;
  winsize ws{HEIGHT, WIDTH, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return 1;
  int wake[2];
  if (::pipe(wake) != 0) return 1;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> done{false};
  std::thread reader = drain(master, done, received);
  std::thread ui([&] {
    app::UiIo io;
    io.in_fd = slave;
    io.out_fd = slave;
    io.wake_fd = wake[0];
    (void)app::run_app(devices, app::TICK, io);
  });
  clockid_t clock{};
  if (::pthread_getcpuclockid(ui.native_handle(), &clock) != 0) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the first frames
  const double cpu0 = thread_cpu_seconds(clock);
  const std::uint64_t bytes0 = received;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = thread_cpu_seconds(clock);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::uint64_t bytes1 = received;
  const char stop = app::STOP_BYTE;
  if (::write(wake[1], &stop, 1) != 1) return 1;
  ui.join();
  done = true;
  reader.join();
  std::printf("idle UI thread, %llu devices, %d s: %.2f%% of a core, %.1f bytes/s sent\n",
              static_cast<unsigned long long>(IDLE_DEVICES), seconds, 100.0 * (cpu1 - cpu0) / wall,
              static_cast<double>(bytes1 - bytes0) / wall);
  ::close(master);
  ::close(slave);
  ::close(wake[0]);
  ::close(wake[1]);
  return 0;
}

Stats stats_of(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {sum / static_cast<double>(us.size()), us[us.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* USAGE =
      "usage: tui_bench [FRAMES] [IDLE_SECONDS]\n"
      "  FRAMES        frames per measurement (default 300)\n"
      "  IDLE_SECONDS  seconds the idle UI is measured (default 5)\n";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
  }
  if (argc > 3) testkit::bad_usage(USAGE, "at most two arguments");
  // Bounded so that the counts below stay within an int.
  const int frames = argc > 1 ? static_cast<int>(std::min<std::uint64_t>(
                                    testkit::positive_option(USAGE, "FRAMES", argv[1]), 1'000'000))
                              : 300;
  const int idle_seconds =
      argc > 2 ? static_cast<int>(std::min<std::uint64_t>(
                     testkit::positive_option(USAGE, "IDLE_SECONDS", argv[2]), 86'400))
               : 5;
  if (!ui::use_utf8_ctype()) return 1;
  testkit::TempDir dir("tui_bench");
  auto devices =
      state::Devices::open(dir.path() / "db", config::StorageLimits{}, config::BridgePolicy{});
  const auto fill_start = Clock::now();
  fill(*devices, DEVICES);
  std::printf("filled %llu devices in %.1f s\n", static_cast<unsigned long long>(DEVICES),
              std::chrono::duration<double>(Clock::now() - fill_start).count());

  int master = -1, slave = -1;
  winsize ws{HEIGHT, WIDTH, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return 1;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> done{false};
  std::thread reader = drain(master, done, received);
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
  // A frame drawn and sent whole (the terminal here reads everything at once).
  auto draw = [&] {
    auto drawn = (*screen)->draw([&](ui::Buffer& b) { app::draw_frame(b, main); });
    return drawn && (*screen)->finish(Clock::now() + std::chrono::seconds(5)) == ui::WriteEnd::Done;
  };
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
  {
    // A whole frame, as after a change of size.
    const std::uint64_t before = settled();
    (*screen)->redraw_all();
    draw();
    std::printf("whole frame (%ux%u): %llu bytes\n", WIDTH, HEIGHT,
                static_cast<unsigned long long>(settled() - before));
  }
  done = true;
  reader.join();
  screen->reset();
  ::close(master);
  ::close(slave);
  return idle_ui(idle_seconds);
}
