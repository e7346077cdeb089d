// The socket API under load, beside redis-benchmark's PING against redis-server on the same
// machine in the same run: requests per second with p50 and p99 for ping and for a proxied request
// to a Simulator, at 1, 16 and 64 connections, plain and TLS; and topic-stream messages per
// second from a device that publishes as fast as its link takes them.
//
// The server runs in this process as the service runs it: registry in a temporary folder, every
// trace event stored in it, the Simulator managed as device management does. Each client
// connection sends one request, waits for its reply and sends the next (no pipelining), as
// redis-benchmark does by default. Run it pinned, with redis, e.g.
//   taskset -c 4-7 ./build/bench/tarnsock/tarnsock_bench [seconds per row]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "icd/sim.h"
#include "icd/tarnsock.h"
#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/wait_queue.h"
#include "tarnwick/api/tarnsock/client_testing.h"
#include "tarnwick/api/tarnsock/server.h"
#include "tarnwick/connections/sim.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/tracing/db_layer.h"
#include "trace/subscriber.h"
#include "velloc_rpc/host_client/testing.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;
namespace tsi = tarnwick_api_icd::tarnsock;
namespace hct = velloc_rpc::host_client::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnwick::api::tarnsock::testing::Bytes;
using velloc_rpc::header::SeqNum;
using velloc_rpc::header::VarHeader;
using velloc_rpc::header::VarKey;

constexpr std::uint64_t SIMULATOR = 0x51;
constexpr std::uint64_t STREAMER = 0x52;
const velloc_schema::key::Key COUNT_KEY = velloc_schema::key::key_for<std::uint8_t>("dev/count");

struct Row {
  std::string what;
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

// ---- the load client: one thread, one coroutine per connection ----

template <class Stream>
asio::awaitable<void> closed_loop(Stream& stream, Bytes request, Clock::time_point start,
                                  Clock::time_point end, std::vector<double>& latencies) {
  std::string buffer;
  for (;;) {
    const auto sent_at = Clock::now();
    if (sent_at >= end) co_return;
    co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
    const std::size_t n = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer),
                                                          '\0', asio::use_awaitable);
    buffer.erase(0, n);
    const auto got_at = Clock::now();
    if (sent_at >= start) {
      latencies.push_back(std::chrono::duration<double, std::micro>(got_at - sent_at).count());
    }
  }
}

// Runs `connections` clients for `warm + measure`, counting the requests of the measured part.
Row run_load(const std::string& what, std::uint16_t port, const std::string* ca_pem,
             int connections, std::chrono::milliseconds measure,
             const std::function<Bytes(int)>& request_of) {
  asio::io_context io(1);
  ssl::context ctx(ssl::context::tls_client);
  if (ca_pem != nullptr) {
    ctx.add_certificate_authority(asio::buffer(*ca_pem));
    ctx.set_verify_mode(ssl::verify_peer);
  }
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> plain;
  std::vector<std::unique_ptr<ssl::stream<asio::ip::tcp::socket>>> secure;
  for (int i = 0; i < connections; ++i) {
    if (ca_pem == nullptr) {
      plain.push_back(std::make_unique<asio::ip::tcp::socket>(io));
      plain.back()->connect(at);
      plain.back()->set_option(asio::ip::tcp::no_delay(true));
    } else {
      secure.push_back(std::make_unique<ssl::stream<asio::ip::tcp::socket>>(io, ctx));
      secure.back()->next_layer().connect(at);
      secure.back()->next_layer().set_option(asio::ip::tcp::no_delay(true));
      secure.back()->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      secure.back()->handshake(ssl::stream_base::client);
    }
  }
  const auto start = Clock::now() + measure / 4;  // a quarter of warm-up first
  const auto end = start + measure;
  for (int i = 0; i < connections; ++i) {
    auto& lat = latencies[static_cast<std::size_t>(i)];
    if (ca_pem == nullptr) {
      asio::co_spawn(io, closed_loop(*plain[i], request_of(i), start, end, lat), asio::detached);
    } else {
      asio::co_spawn(io, closed_loop(*secure[i], request_of(i), start, end, lat), asio::detached);
    }
  }
  io.run();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Row row{what, all.size() / std::chrono::duration<double>(measure).count(), 0, 0};
  row.p50_us = percentile(all, 0.50);
  row.p99_us = percentile(all, 0.99);
  return row;
}

Bytes ping_frame(int) {
  return tarnwick::api::tarnsock::testing::request_frame(
      VarHeader{VarKey(tsi::PingEndpoint::REQ_KEY), SeqNum::seq1(1)},
      *velloc::ser::serialize_with_flavor(std::uint32_t{7}));
}

// A status-LED read from the Simulator; each connection its own seq_no, so none collide.
Bytes proxy_frame(int connection) {
  const tsi::ProxyRequest req{SIMULATOR,
                              std::string(tarnwick_sim_icd::GetStatusLedEndpoint::PATH),
                              tarnwick_sim_icd::GetStatusLedEndpoint::REQ_KEY,
                              tarnwick_sim_icd::GetStatusLedEndpoint::RESP_KEY,
                              static_cast<std::uint32_t>(connection),
                              {}};
  return tarnwick::api::tarnsock::testing::request_frame(
      VarHeader{VarKey(tsi::ProxyEndpoint::REQ_KEY), SeqNum::seq1(1)},
      *velloc::ser::serialize_with_flavor(req));
}

// ---- the stream ----

// Publishes bursts of `burst` messages, one burst a millisecond, until the process ends: as fast
// as a stream can follow, which ends (lagged) when it falls a subscription's depth behind.
rt::awaitable<void> flood(hct::ScriptedDevice& device, std::uint32_t burst) {
  for (std::uint32_t i = 0;; ++i) {
    co_await device.send_msg(COUNT_KEY, velloc_rpc::header::VarKeyKind::Key8, SeqNum::seq4(i),
                             static_cast<std::uint8_t>(i));
    if (i % burst == 0) co_await rt::sleep(1ms);
  }
}

double stream_rate(std::uint16_t port, std::chrono::milliseconds measure) {
  using tarnwick::api::tarnsock::testing::TestClient;
  TestClient c = TestClient::plain(port);
  const auto started = c.call<tsi::StartStreamEndpoint>({STREAMER, "dev/count", COUNT_KEY});
  if (started.index() != 0) {
    std::fprintf(stderr, "stream start refused: %zu\n", started.index());
    return 0;
  }
  const auto start = Clock::now() + measure / 4;
  const auto end = start + measure;
  std::size_t n = 0;
  for (;;) {
    auto r = c.next(1s);
    const auto now = Clock::now();
    if (!r || now >= end) {
      break;
    }
    if (now >= start && r->header.key == VarKey(tsi::STREAM_KEY)) ++n;
  }
  return n / std::chrono::duration<double>(measure).count();
}

// ---- redis ----

std::string run_command(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// redis-benchmark's PING_MBULK at `connections` clients: rps, p50, p99 (from its CSV line).
Row redis_ping(std::uint16_t port, int connections, int requests) {
  const std::string out = run_command("redis-benchmark -p " + std::to_string(port) + " -c " +
                                      std::to_string(connections) + " -n " +
                                      std::to_string(requests) + " -t ping --csv 2>/dev/null");
  Row row{"redis PING c=" + std::to_string(connections)};
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("\"PING_MBULK\"", 0) != 0) continue;
    std::vector<double> v;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, ',');) {
      if (f.size() >= 2 && f.front() == '"') f = f.substr(1, f.size() - 2);
      try {
        v.push_back(std::stod(f));
      } catch (...) {
      }
    }
    // rps, avg, min, p50, p95, p99, max (ms)
    if (v.size() >= 6) {
      row.rps = v[0];
      row.p50_us = v[3] * 1000;
      row.p99_us = v[5] * 1000;
    }
  }
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const auto measure = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 3000);
  char pattern[] = "/tmp/tarnsock_bench.XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);

  auto devices = tarnwick::state::Devices::open(dir / "db", {}, {});
  // As the headless service: every event stored in the registry.
  trace::install(trace::Subscriber().with(std::make_unique<tarnwick::tracing::DbLayer>(devices)));

  // The Simulator, managed as device management does, and a device that streams.
  auto stream_link = hct::make_link();
  rt::block_on([&]() -> rt::awaitable<void> {
    auto simulator = tarnwick::connections::sim::new_device(SIMULATOR);
    auto report = co_await simulator.get_schema_report();
    const tarnwick::DeviceInfo info{std::nullopt, "Simulator", "Bench"};
    auto id = devices->register_observed(info);
    devices->mark_connecting(*id);
    co_await devices->mark_managed(SIMULATOR, info, *id, "sim", std::move(*report), simulator);
    velloc_rpc::host_client::SchemaReport streamer;
    streamer.topics_out.push_back({"dev/count", COUNT_KEY,
                                   velloc_schema::schema::owned::OwnedNamedType::from(
                                       velloc_schema::schema::named_type_of<std::uint8_t>())});
    const tarnwick::DeviceInfo sinfo{std::nullopt, "Streamer", "Bench"};
    id = devices->register_observed(sinfo);
    devices->mark_connecting(*id);
    co_await devices->mark_managed(STREAMER, sinfo, *id, "streamer", streamer, stream_link.client);
  }());

  // Two servers: plain and TLS.
  std::atomic<std::uint16_t> plain_port{0}, tls_port{0};
  for (auto security : {tarnwick::config::file::Security::Insecure,
                        tarnwick::config::file::Security::TlsSelfSigned}) {
    auto& port = security == tarnwick::config::file::Security::Insecure ? plain_port : tls_port;
    tarnwick::api::tarnsock::ServeOptions options;
    options.hooks.on_bound = [&port](const asio::ip::tcp::endpoint& at) { port = at.port(); };
    tarnwick::config::file::SdkTcpSocket settings;
    settings.security = security;
    settings.listener.form = tarnwick::config::file::Listener::LocalOnly{0};
    rt::spawn(tarnwick::api::tarnsock::serve(devices, settings, options));
  }
  while (plain_port == 0 || tls_port == 0) std::this_thread::sleep_for(1ms);
  const std::string ca_pem = devices->check_create_certs().cert_pem;

  // redis-server beside it, on a port of its own, without persistence.
  const std::uint16_t redis_port = 46379;
  const pid_t redis = ::fork();
  if (redis == 0) {
    ::execlp("redis-server", "redis-server", "--port", std::to_string(redis_port).c_str(), "--save",
             "", "--appendonly", "no", "--logfile", "/dev/null", nullptr);
    std::_Exit(127);
  }
  std::this_thread::sleep_for(500ms);

  // An optional second argument runs only the rows whose name contains it (for profiling).
  const std::string only = argc > 2 ? argv[2] : "";
  const auto wanted = [&](const std::string& name) { return name.find(only) != std::string::npos; };
  std::vector<Row> rows;
  for (int c : {1, 16, 64}) {
    const std::string n = " c=" + std::to_string(c);
    if (wanted("redis PING" + n)) {
      rows.push_back(redis_ping(redis_port, c, c == 1 ? 100000 : 400000));
    }
    for (bool tls : {false, true}) {
      for (bool proxy : {false, true}) {
        const std::string name =
            std::string("tarnsock ") + (tls ? "TLS " : "") + (proxy ? "proxy" : "ping") + n;
        if (!wanted(name)) continue;
        rows.push_back(run_load(name, tls ? tls_port : plain_port, tls ? &ca_pem : nullptr, c,
                                measure, proxy ? proxy_frame : ping_frame));
      }
    }
  }
  // The device publishes only while its stream is measured (every frame it sends is traced and
  // stored, which would weigh on the other rows), in steps of rising rates; the row is the
  // highest rate a stream followed for the whole window without falling behind and ending.
  double stream = 0;
  if (wanted("tarnsock stream")) {
    for (std::uint32_t burst : {1u, 2u, 4u, 8u, 16u, 32u}) {
      rt::WaitQueue quiet;
      auto flooding = rt::spawn(rt::race(quiet.wait(), flood(stream_link.device, burst)));
      const double rate = stream_rate(plain_port, measure);
      quiet.close();
      rt::block_on(flooding.join());
      std::fprintf(stderr, "stream at %u000/s offered: %.0f/s followed\n", burst, rate);
      if (rate < 0.8 * burst * 1000) break;
      stream = rate;
    }
  }

  ::kill(redis, SIGTERM);
  ::waitpid(redis, nullptr, 0);

  std::printf("%-26s %12s %10s %10s\n", "row", "requests/s", "p50 us", "p99 us");
  for (const Row& r : rows) {
    std::printf("%-26s %12.0f %10.1f %10.1f\n", r.what.c_str(), r.rps, r.p50_us, r.p99_us);
  }
  std::printf("%-26s %12.0f messages/s\n", "tarnsock stream", stream);
  std::fflush(stdout);
  fs::remove_all(dir);
  std::_Exit(0);
}
