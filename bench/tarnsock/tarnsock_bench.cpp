// The socket API under load, beside redis-server on the same machine in the same run, both driven
// by the same load client (load.h): requests per second with p50 and p99 for redis's PING and the
// socket API's ping and a proxied request to a Simulator, at 1, 16 and 64 connections, plain and
// TLS; and topic-stream messages per second from a device that publishes as fast as it is asked to.
//
// The server runs in this process as the service runs it: registry in a temporary folder, every
// trace event stored in it, the Simulator managed as device management does. The measurement runs
// in a child process, so that the registry's threads have ended before the parent removes the
// folder. Each client connection sends one request, waits for its reply and sends the next (no
// pipelining). redis-server gets a free port of its own. Run it pinned, e.g.
//   taskset -c 4-7 ./build/bench/tarnsock/tarnsock_bench [--seconds 3] [--client-threads 4]
//       [--only 'c=16']
// (--only runs just the rows whose name contains the text, for profiling.)

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "icd/sim.h"
#include "icd/tarnsock.h"
#include "load.h"
#include "redis_peer.h"
#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/wait_queue.h"
#include "tarnwick/api/tarnsock/client_testing.h"
#include "tarnwick/api/tarnsock/server.h"
#include "tarnwick/connections/sim.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/tracing/db_layer.h"
#include "testkit/forked.h"
#include "trace/subscriber.h"
#include "velloc_rpc/host_client/testing.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace tsi = tarnwick_api_icd::tarnsock;
namespace hct = velloc_rpc::host_client::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnsock_bench::Load;
using tarnsock_bench::Measured;
using velloc_rpc::header::SeqNum;
using velloc_rpc::header::VarHeader;
using velloc_rpc::header::VarKey;

constexpr std::uint64_t SIMULATOR = 0x51;
constexpr std::uint64_t STREAMER = 0x52;
const velloc_schema::key::Key COUNT_KEY = velloc_schema::key::key_for<std::uint8_t>("dev/count");

struct Options {
  std::chrono::milliseconds measure{3000};
  int client_threads = 4;
  std::string only;
};

void usage(FILE* to) {
  std::fprintf(to,
               "usage: tarnsock_bench [--seconds N] [--client-threads K] [--only TEXT]\n"
               "  --seconds N         measured seconds per row (default 3), after a quarter as "
               "much warm-up\n"
               "  --client-threads K  threads of the load client, at most one per connection "
               "(default 4)\n"
               "  --only TEXT         run only the rows whose name contains TEXT\n");
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      usage(stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", argv[i]);
      usage(stderr);
      std::exit(2);
    }
    const std::string value = argv[++i];
    const int number = std::atoi(value.c_str());
    if (flag == "--seconds" && number > 0) {
      o.measure = std::chrono::seconds(number);
    } else if (flag == "--client-threads" && number > 0) {
      o.client_threads = number;
    } else if (flag == "--only") {
      o.only = value;
    } else {
      std::fprintf(stderr, "bad option %s %s\n", argv[i - 1], value.c_str());
      usage(stderr);
      std::exit(2);
    }
  }
  return o;
}

std::string as_text(const tarnwick::api::tarnsock::testing::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string ping_frame(int) {
  return as_text(tarnwick::api::tarnsock::testing::request_frame(
      VarHeader{VarKey(tsi::PingEndpoint::REQ_KEY), SeqNum::seq1(1)},
      *velloc::ser::serialize_with_flavor(std::uint32_t{7})));
}

// A status-LED read from the Simulator; each connection its own seq_no, so none collide.
std::string proxy_frame(int connection) {
  const tsi::ProxyRequest req{SIMULATOR,
                              std::string(tarnwick_sim_icd::GetStatusLedEndpoint::PATH),
                              tarnwick_sim_icd::GetStatusLedEndpoint::REQ_KEY,
                              tarnwick_sim_icd::GetStatusLedEndpoint::RESP_KEY,
                              static_cast<std::uint32_t>(connection),
                              {}};
  return as_text(tarnwick::api::tarnsock::testing::request_frame(
      VarHeader{VarKey(tsi::ProxyEndpoint::REQ_KEY), SeqNum::seq1(1)},
      *velloc::ser::serialize_with_flavor(req)));
}

// ---- the stream ----

std::atomic<std::uint64_t> published{0};

// Publishes bursts of `burst` messages with a millisecond's pause after each, until the process
// ends or it is stopped: about `burst` thousand a second at most, fewer when the pauses run long,
// which is why what it published is counted.
rt::awaitable<void> flood(hct::ScriptedDevice& device, std::uint32_t burst) {
  for (std::uint32_t i = 0;; ++i) {
    co_await device.send_msg(COUNT_KEY, velloc_rpc::header::VarKeyKind::Key8, SeqNum::seq4(i),
                             static_cast<std::uint8_t>(i));
    published.fetch_add(1, std::memory_order_relaxed);
    if (i % burst == 0) co_await rt::sleep(1ms);
  }
}

struct Followed {
  double offered = 0;    // messages per second the device published during the window
  double delivered = 0;  // stream messages per second the client read during the window
};

// Reads a stream of the device's topic for a quarter of warm-up and the measured window.
std::optional<Followed> follow_stream(std::uint16_t port, std::chrono::milliseconds measure) {
  using tarnwick::api::tarnsock::testing::TestClient;
  TestClient c = TestClient::plain(port);
  const auto started = c.call<tsi::StartStreamEndpoint>({STREAMER, "dev/count", COUNT_KEY});
  if (started.index() != 0) {
    std::fprintf(stderr, "stream start refused: %zu\n", started.index());
    return std::nullopt;
  }
  const auto start = Clock::now() + measure / 4;
  const auto end = start + measure;
  std::size_t n = 0;
  bool counting = false;
  std::uint64_t published_at_start = 0;
  for (;;) {
    // A stream that ended (fell behind) or went silent stops the count: it followed no more.
    auto r = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max<Clock::duration>(end - Clock::now(), 1ms)));
    const auto now = Clock::now();
    if (!counting && now >= start) {
      counting = true;
      published_at_start = published.load();
    }
    if (!r || now >= end) break;
    if (counting && r->header.key == VarKey(tsi::STREAM_KEY)) ++n;
  }
  const double seconds = std::chrono::duration<double>(measure).count();
  return Followed{static_cast<double>(published.load() - published_at_start) / seconds,
                  static_cast<double>(n) / seconds};
}

// The highest rate the stream delivered in full: steps of rising offered rates, each counted both
// where it is published and where it is read; the steps end at the first whose stream delivered
// less than 95% of what was published in its window.
double stream_rate(hct::ScriptedDevice& device, std::uint16_t port,
                   std::chrono::milliseconds measure) {
  double best = 0;
  for (std::uint32_t burst : {1u, 2u, 4u, 8u, 16u, 32u, 64u}) {
    rt::WaitQueue quiet;
    auto flooding = rt::spawn(rt::race(quiet.wait(), flood(device, burst)));
    const auto f = follow_stream(port, measure);
    quiet.close();
    rt::block_on(flooding.join());
    if (!f) break;
    // Nothing published in a window is no rate followed: the device's link had stalled.
    const bool followed = f->offered > 0 && f->delivered >= 0.95 * f->offered;
    std::fprintf(stderr, "stream: %.0f/s published, %.0f/s delivered%s\n", f->offered, f->delivered,
                 followed          ? ""
                 : f->offered == 0 ? " (the device could publish nothing)"
                                   : " (fell behind)");
    if (!followed) break;
    best = f->delivered;
  }
  return best;
}

// ---- the run ----

void print_row(const std::string& what, const Measured& m) {
  std::printf("%-26s %12.0f %10.1f %10.1f\n", what.c_str(), m.rps, m.p50_us, m.p99_us);
  std::fflush(stdout);
}

bool ends_frame(std::string_view reply) { return !reply.empty() && reply.back() == '\0'; }
bool is_pong(std::string_view reply) { return reply == "+PONG\r\n"; }

int run(const Options& options, const fs::path& dir) {
  auto devices = tarnwick::state::Devices::open(dir / "db", {}, {});
  // As the headless service: every event stored in the registry.
  trace::install(trace::Subscriber().with(std::make_unique<tarnwick::tracing::DbLayer>(devices)));

  // The Simulator, managed as device management does, and a device that streams.
  auto stream_link = hct::make_link();
  rt::block_on([&]() -> rt::awaitable<void> {
    auto simulator = tarnwick::connections::sim::new_device(SIMULATOR);
    auto report = co_await simulator.get_schema_report();
    const tarnwick::DeviceInfo info{std::nullopt, "Simulator", "Bench"};
    auto id = co_await devices->register_observed(info);
    co_await devices->mark_connecting(*id);
    co_await devices->mark_managed(SIMULATOR, info, *id, "sim", std::move(*report), simulator);
    velloc_rpc::host_client::SchemaReport streamer;
    streamer.topics_out.push_back({"dev/count", COUNT_KEY,
                                   velloc_schema::schema::owned::OwnedNamedType::from(
                                       velloc_schema::schema::named_type_of<std::uint8_t>())});
    const tarnwick::DeviceInfo sinfo{std::nullopt, "Streamer", "Bench"};
    id = co_await devices->register_observed(sinfo);
    co_await devices->mark_connecting(*id);
    co_await devices->mark_managed(STREAMER, sinfo, *id, "streamer", streamer, stream_link.client);
  }());

  // Two servers, plain and TLS, each on a port the system picks.
  std::atomic<std::uint16_t> plain_port{0}, tls_port{0};
  for (auto security : {tarnwick::config::file::Security::Insecure,
                        tarnwick::config::file::Security::TlsSelfSigned}) {
    auto& port = security == tarnwick::config::file::Security::Insecure ? plain_port : tls_port;
    tarnwick::api::tarnsock::ServeOptions serve;
    serve.hooks.on_bound = [&port](const asio::ip::tcp::endpoint& at) { port = at.port(); };
    tarnwick::config::file::SdkTcpSocket settings;
    settings.security = security;
    settings.listener.form = tarnwick::config::file::Listener::LocalOnly{0};
    rt::spawn(tarnwick::api::tarnsock::serve(devices, settings, serve));
  }
  for (const auto limit = Clock::now() + 10s; plain_port == 0 || tls_port == 0;) {
    if (Clock::now() >= limit) {
      std::fprintf(stderr, "the socket API servers did not listen within 10 s\n");
      return 1;
    }
    std::this_thread::sleep_for(1ms);
  }
  const std::string ca_pem = devices->check_create_certs().cert_pem;

  auto redis = tarnsock_bench::RedisPeer::start();
  if (!redis) {
    std::fprintf(stderr, "%s\n", redis.error().c_str());
    return 1;
  }

  std::printf("load client: %d threads at most, %lld s a row, %u cores\n", options.client_threads,
              static_cast<long long>(options.measure.count() / 1000),
              std::thread::hardware_concurrency());
  std::printf("%-26s %12s %10s %10s\n", "row", "requests/s", "p50 us", "p99 us");
  std::fflush(stdout);
  const auto wanted = [&](const std::string& name) {
    return name.find(options.only) != std::string::npos;
  };
  const auto measure_row = [&](const std::string& name, Load load) {
    load.threads = options.client_threads;
    load.measure = options.measure;
    const Measured m = tarnsock_bench::run_load(load);
    if (!m.error.empty()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), m.error.c_str());
      return false;
    }
    print_row(name, m);
    return true;
  };
  for (int c : {1, 16, 64}) {
    const std::string n = " c=" + std::to_string(c);
    if (wanted("redis PING" + n)) {
      Load l;
      l.port = redis->port();
      l.connections = c;
      l.request_of = [](int) { return std::string("*1\r\n$4\r\nPING\r\n"); };
      l.reply_end = '\n';
      l.reply_ok = is_pong;
      if (!measure_row("redis PING" + n, std::move(l))) return 1;
    }
    for (bool tls : {false, true}) {
      for (bool proxy : {false, true}) {
        const std::string name =
            std::string("tarnsock ") + (tls ? "TLS " : "") + (proxy ? "proxy" : "ping") + n;
        if (!wanted(name)) continue;
        Load l;
        l.port = tls ? tls_port : plain_port;
        l.ca_pem = tls ? &ca_pem : nullptr;
        l.connections = c;
        l.request_of = proxy ? proxy_frame : ping_frame;
        l.reply_end = '\0';
        l.reply_ok = ends_frame;
        if (!measure_row(name, std::move(l))) return 1;
      }
    }
  }
  // The device publishes only while its stream is measured: every frame it sends is traced and
  // stored, which would weigh on the other rows.
  if (wanted("tarnsock stream")) {
    const double stream = stream_rate(stream_link.device, plain_port, options.measure);
    std::printf("%-26s %12.0f messages/s\n", "tarnsock stream", stream);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  char pattern[] = "/tmp/tarnsock_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  return testkit::run_forked_then_remove(dir, [&] { return run(options, dir); });
}
