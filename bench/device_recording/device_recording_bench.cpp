// Topic messages recorded per second while 1, 8 and 32 devices publish as fast as their links take
// frames, through the service's whole path: host client, device management (setup, one topic
// recorder per topic), the registry's topics table, and the trace recording layer, which stores
// every span and event of each recording as the running service does. Also what each recorded
// message costs in commits (every commit takes one sequence number of the database).
//
// Each device count is measured in a process of its own, on a fresh database. Beside them, a peer:
// one publisher's messages through mosquitto at QoS 1 to a subscriber that writes each to a file
// (mosquitto_peer.h).
//
//   device_recording_bench [--db=<folder on the disk to measure>] [--seconds=<per count>]
//       (--help says what they mean)

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "icd/fw.h"
#include "mosquitto_peer.h"
#include "rt/runtime.h"
#include "rt/sleep.h"
#include "tarnwick/concierge/manage.h"
#include "tarnwick/connections/channel_device.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/stopper.h"
#include "tarnwick/tracing/db_layer.h"
#include "testkit/bench_options.h"
#include "trace/subscriber.h"
#include "velloc_rpc/server/dispatch.h"

namespace {

namespace fs = std::filesystem;
namespace standard_icd = velloc_rpc::standard_icd;
using namespace std::chrono_literals;
using tarnwick::connections::DeviceSender;

// The bench device: answers what device management asks and publishes a counter on its one
// topic, each next message as soon as its link has room.
struct CountTopic : velloc_rpc::Topic<"bench/count", std::uint32_t> {};

using Types = velloc_rpc::server::TypeList<standard_icd::SchemaTotals, std::array<std::uint8_t, 8>,
                                           velloc_schema::key::Key, standard_icd::TopicDirection,
                                           standard_icd::OwnedSchemaData>;
using Endpoints = velloc_rpc::server::EndpointList<standard_icd::PingEndpoint,
                                                   standard_icd::GetAllSchemasEndpoint,
                                                   tarnwick_fw_icd::GetUniqueIdEndpoint>;
using TopicsOut = velloc_rpc::server::TopicList<standard_icd::GetAllSchemaDataTopic,
                                                standard_icd::LoggingTopic, CountTopic>;
constexpr velloc_rpc::server::DeviceSchemaTable TABLE =
    velloc_rpc::server::make_table<Types, Endpoints, velloc_rpc::server::TopicList<>, TopicsOut>(
        velloc_rpc::header::VarKeyKind::Key8);

std::atomic<std::uint64_t> published{0};

struct App {
  std::uint64_t serial = 0;

  template <velloc_rpc::server::WireTx Tx>
  rt::awaitable<std::expected<void, typename Tx::Error>> handle(
      velloc_rpc::server::Sender<Tx>& sender, const velloc_rpc::header::VarHeader& h,
      std::span<const std::uint8_t> body) {
    return velloc_rpc::server::dispatch(Endpoints{}, *this, sender, TABLE, h, body);
  }
  std::uint32_t answer(standard_icd::PingEndpoint, std::uint32_t v) const { return v; }
  std::uint64_t answer(tarnwick_fw_icd::GetUniqueIdEndpoint, velloc::Unit) const { return serial; }
};

rt::awaitable<void> publish_counter(DeviceSender sender) {
  for (std::uint32_t n = 0;; ++n) {
    const auto sent = co_await sender.publish<CountTopic>(velloc_rpc::header::SeqNum::seq4(n), n);
    if (!sent) co_return;
    published.fetch_add(1, std::memory_order_relaxed);
  }
}

velloc_rpc::host_client::HostClient bench_device(std::uint64_t serial) {
  auto [host, device] = tarnwick::connections::make_link();
  DeviceSender sender(device.tx, TABLE.min_key_width);
  tarnwick::stopper::spawn(publish_counter(sender));
  tarnwick::connections::spawn_server(std::move(sender), std::move(device.rx), App{serial});
  return tarnwick::connections::connect(std::move(host));
}

// Rows of the topics table, counted in one snapshot, and when.
struct Count {
  std::uint64_t rows = 0;
  std::uint64_t commits = 0;
  std::uint64_t published = 0;
  std::chrono::steady_clock::time_point at;
};

Count count(const tarnwick::state::Devices& devices) {
  Count c;
  c.commits = devices.keyspace().inner()->seqno_counter().load();
  c.published = published.load();
  c.at = std::chrono::steady_clock::now();
  auto tx = devices.keyspace().read_tx();
  auto walk = devices.tables().topics.iter(tx);
  while (walk.next()) ++c.rows;
  return c;
}

void measure(const fs::path& db, int device_count, std::chrono::seconds length) {
  fs::remove_all(db);
  auto devices = tarnwick::state::Devices::open(db, tarnwick::config::StorageLimits{},
                                                tarnwick::config::BridgePolicy{});
  trace::install(trace::Subscriber().with(std::make_unique<tarnwick::tracing::DbLayer>(devices)));
  rt::block_on([&]() -> rt::awaitable<void> {
    auto [tx, rx] = tarnwick::concierge::manage_queue();
    tarnwick::stopper::spawn(tarnwick::concierge::manage_task(tx, std::move(rx), devices));
    for (int i = 1; i <= device_count; ++i) {
      const auto serial = static_cast<std::uint64_t>(i);
      const tarnwick::DeviceInfo info{std::to_string(serial), "Bench", "Product"};
      const std::optional<velloc::Uuid> id = co_await devices->register_observed(info);
      tarnwick::concierge::ManageData data{info, bench_device(serial), *id};
      const auto sent = co_await tx.send(std::move(data));
      if (!sent) co_return;
    }
    // Measured once every device is recorded as managed.
    for (int i = 1; i <= device_count; ++i) {
      const auto serial = tarnwick::state::Serial64::from_u64(static_cast<std::uint64_t>(i));
      for (;;) {
        auto d = devices->get_device(serial);
        if (d && d->connected == tarnwick::ConnectionState::Connected) break;
        co_await rt::sleep(1ms);
      }
    }
    co_await rt::sleep(200ms);
    const Count start = count(*devices);
    co_await rt::sleep(length);
    const Count end = count(*devices);
    const double seconds = std::chrono::duration<double>(end.at - start.at).count();
    const auto rows = static_cast<double>(end.rows - start.rows);
    std::printf(
        "%2d devices: %9.0f messages recorded/s  %5.2f commits per message  "
        "(%9.0f published/s)\n",
        device_count, rows / seconds, static_cast<double>(end.commits - start.commits) / rows,
        static_cast<double>(end.published - start.published) / seconds);
    std::fflush(stdout);
    tarnwick::stopper::Stopper().stop();
  }());
}

}  // namespace

constexpr const char* USAGE =
    "usage: device_recording_bench [--db=FOLDER] [--seconds=N]\n"
    "  --db=FOLDER   the folder in which the benchmark makes (and at its end removes) a folder\n"
    "                device_recording_bench.<pid> for its database (default: the working folder,\n"
    "                on its disk: a temporary folder may live in memory)\n"
    "  --seconds=N   measured seconds per device count (default 3)\n";

int main(int argc, char** argv) {
  fs::path parent;
  std::chrono::seconds length{3};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (arg.starts_with("--db=") && arg.size() > 5) {
      parent = std::string(arg.substr(5));
    } else if (arg.starts_with("--seconds=")) {
      length = std::chrono::seconds(testkit::positive_option(USAGE, "--seconds", arg.substr(10)));
    } else {
      testkit::bad_usage(USAGE, "unknown option " + std::string(arg));
    }
  }
  const fs::path db = testkit::own_folder(parent, "device_recording_bench");
  std::printf("Topic messages recorded, %u cores, %lld s per device count\n",
              std::thread::hardware_concurrency(), static_cast<long long>(length.count()));
  std::fflush(stdout);
  for (const int devices : {1, 8, 32}) {
    // Each count in a fresh process: no runtime, tracing subscriber or database carries over.
    const pid_t child = ::fork();
    if (child == 0) {
      measure(db, devices, length);
      std::fflush(stdout);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "measuring %d devices failed (status %d)\n", devices, status);
      return 1;
    }
  }
  const fs::path peer_dir = db.string() + "-mosquitto";
  fs::create_directories(peer_dir);
  const auto peer = device_recording_bench::measure_mosquitto(peer_dir, length);
  if (peer) {
    std::printf(
        "mosquitto, QoS 1, 1 publisher: %9.0f messages recorded/s                        "
        "(%9.0f published/s)\n",
        peer->recorded, peer->published);
  } else {
    std::printf("mosquitto: not measured (%s)\n", peer.error().c_str());
  }
  std::error_code ignored;
  fs::remove_all(peer_dir, ignored);
  fs::remove_all(db, ignored);
  return 0;
}
