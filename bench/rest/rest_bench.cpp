// The REST API under load from wrk, beside nginx serving the same bytes in the same run: requests
// per second with p50 and p99 for the device list (ten devices) at 1, 16 and 64 connections, plain
// and TLS, next to nginx (one worker) serving a static file of the same size, plain and TLS with a
// self-signed certificate made by openssl; the same over HTTP/2 with prior knowledge from h2load
// (one stream at a time per connection), next to nginx over HTTP/2; a small reply (the schemas of a
// device with two topics) over both protocols, where the handler costs little beside the transport;
// a proxied ping to a Simulator and a publish to a device-bound topic at 1, 16 and 64 connections;
// and websocket items per second from a device that publishes as fast as its link takes them, with
// 1 and 16 listeners. Prints one Markdown table.
//
// The server runs in this process as the service runs it: registry in a temporary folder, every
// trace event stored in it, nine Simulators and one scripted device managed as device management
// does (the scripted device is what takes publishes and floods a topic: no built-in device has a
// device-bound topic or publishes faster than twice a second). Each wrk connection sends one
// request, waits for its reply and sends the next, and so does each h2load connection. wrk, h2load,
// nginx and openssl are Debian packages (scripts/install-deps). Run it with the service and nginx
// on the same cores and wrk and the websocket listeners on others, e.g.
//   taskset -c 2-7 ./build/bench/rest/rest_bench --server-cpus 2-4 --client-cpus 5-7 [--seconds 3]
//       [--only 'c=16']
// (--only runs just the rows whose name contains the text, for profiling.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "icd/rest.h"
#include "icd/sim.h"
#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/wait_queue.h"
#include "tarnwick/api/rest/server.h"
#include "tarnwick/api/rest/websocket_testing.h"
#include "tarnwick/connections/device_manager.h"
#include "tarnwick/connections/sim.h"
#include "tarnwick/state/device_name.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/tracing/db_layer.h"
#include "testkit/bench_options.h"
#include "testkit/files.h"
#include "testkit/forked.h"
#include "testkit/ports.h"
#include "trace/subscriber.h"
#include "velloc_rpc/host_client/testing.h"
#include "velloc_rpc/standard_icd.h"

namespace {

namespace fs = std::filesystem;
namespace hct = velloc_rpc::host_client::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnwick_api_icd::rest::foreign::Key;
using velloc_rpc::header::SeqNum;
using velloc_schema::schema::owned::OwnedNamedType;

constexpr int SIMULATORS = 9;
constexpr std::uint64_t FIRST_SIMULATOR = 0x5100;
constexpr std::uint64_t BENCH_DEVICE = 0x52;
constexpr std::string_view IN_PATH = "bench/in";
constexpr std::string_view COUNT_PATH = "bench/count";
const velloc_schema::key::Key IN_KEY = velloc_schema::key::key_for<std::uint32_t>(IN_PATH);
const velloc_schema::key::Key COUNT_KEY = velloc_schema::key::key_for<std::uint32_t>(COUNT_PATH);

struct Row {
  std::string what;
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  // The server's processor time per request (all of this process's threads): steadier than the
  // rates on a machine that is busy with other work. Zero for nginx's rows.
  double cpu_us = 0;
  bool latency = true;  // false for the websocket rows: items per second only
  std::string peer;     // the row this one is compared with
};

// ---- cores ----

// "2-4" or "2,5-7".
std::optional<cpu_set_t> parse_cpus(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream parts(text);
  for (std::string part; std::getline(parts, part, ',');) {
    const std::size_t dash = part.find('-');
    try {
      const int lo = std::stoi(part.substr(0, dash));
      const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
      for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    } catch (...) {
      return std::nullopt;
    }
  }
  if (CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

void pin_thread(const std::optional<cpu_set_t>& cpus) {
  if (cpus) ::pthread_setaffinity_np(::pthread_self(), sizeof(cpu_set_t), &*cpus);
}

// ---- child processes ----

// Starts `argv` on `cpus` (when given) with its standard output into `out_fd` (when given) and its
// standard error into the void.
pid_t start_child(const std::vector<std::string>& argv, const std::optional<cpu_set_t>& cpus,
                  int out_fd = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (cpus) ::sched_setaffinity(0, sizeof(cpu_set_t), &*cpus);
  if (out_fd >= 0) ::dup2(out_fd, 1);
  if (FILE* null = std::fopen("/dev/null", "w")) ::dup2(::fileno(null), 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  std::_Exit(127);
}

// Runs `argv` to its end and returns its standard output.
std::string run_child(const std::vector<std::string>& argv, const std::optional<cpu_set_t>& cpus) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t pid = start_child(argv, cpus, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

bool wait_accepting(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (testkit::accepts(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// ---- wrk ----

// "62.00us", "1.23ms", "1.01s" in microseconds.
double micros(const std::string& text) {
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (...) {
    return 0;
  }
  const std::string unit = text.substr(used);
  if (unit == "ms") return v * 1e3;
  if (unit == "s") return v * 1e6;
  if (unit == "m") return v * 60e6;
  return v;
}

struct Load {
  std::string url;
  int connections = 1;
  int threads = 1;
  std::chrono::seconds duration{3};
  std::optional<fs::path> script;
};

Row run_wrk(const std::string& what, const Load& load, const std::optional<cpu_set_t>& cpus) {
  std::vector<std::string> argv{"wrk", "--latency",
                                "-t",  std::to_string(load.threads),
                                "-c",  std::to_string(load.connections),
                                "-d",  std::to_string(load.duration.count()) + "s"};
  if (load.script) argv.insert(argv.end(), {"-s", load.script->string()});
  argv.push_back(load.url);
  if (load.script) argv.insert(argv.end(), {"--", std::to_string(load.threads)});
  const std::string out = run_child(argv, cpus);
  Row row;
  row.what = what;
  bool distribution = false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Latency" && second == "Distribution") distribution = true;
    if (distribution && first == "50%") row.p50_us = micros(second);
    if (distribution && first == "99%") row.p99_us = micros(second);
    if (first == "Requests/sec:") row.rps = std::stod(second);
    if (first == "Non-2xx" || first == "Socket") {
      std::fprintf(stderr, "%s:%s\n", what.c_str(), line.c_str());
      row.what += " (!)";
    }
  }
  if (row.rps == 0)
    std::fprintf(stderr, "%s: no result from wrk:\n%s\n", what.c_str(), out.c_str());
  return row;
}

// A POST whose body carries a sequence number that no other request of the run carries: each of
// wrk's threads (one Lua state each, shared by its connections) counts from its own index in
// steps of the thread count, so two connections never share a seq_no. `format` holds two %d: the
// seq_no and the value sent.
fs::path post_script(const fs::path& dir, const std::string& name, const std::string& format) {
  const fs::path path = dir / (name + ".lua");
  testkit::write_file(path,
                      "local made = 0\n"
                      "function setup(thread)\n"
                      "  thread:set(\"first\", made)\n"
                      "  made = made + 1\n"
                      "end\n"
                      "function init(args)\n"
                      "  stride = tonumber(args[1])\n"
                      "  seq = first\n"
                      "end\n"
                      "local headers = { [\"Content-Type\"] = \"application/json\" }\n"
                      "function request()\n"
                      "  local n = seq % 4294967296\n"
                      "  seq = seq + stride\n"
                      "  return wrk.format(\"POST\", nil, headers, string.format('" +
                          format +
                          "', n, n))\n"
                          "end\n");
  return path;
}

// This process's processor time, user and system, in microseconds.
double cpu_now_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// ---- h2load ----

// Each connection sends one request at a time, as wrk's do, after a second of warm-up. h2load
// gives no percentiles: they are taken from its log of every request's time.
constexpr int H2LOAD_WARM_UP_S = 1;
Row run_h2load(const std::string& what, const Load& load, const fs::path& log,
               const std::optional<cpu_set_t>& cpus) {
  const std::string out = run_child(
      {"h2load", "-c", std::to_string(load.connections), "-t", std::to_string(load.threads), "-m",
       "1", "--warm-up-time=" + std::to_string(H2LOAD_WARM_UP_S), "-D",
       std::to_string(load.duration.count()), "--log-file=" + log.string(), load.url},
      cpus);
  Row row;
  row.what = what;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second, third, fourth, fifth;
    words >> first >> second >> third >> fourth >> fifth;
    // finished in 3.00s, 12345.67 req/s, 10.2MB/s
    if (first == "finished" && fifth == "req/s,") row.rps = std::stod(fourth);
    // requests: 100 total, 100 started, 100 done, 100 succeeded, 0 failed, 0 errored, 0 timeout
    if (first == "requests:" && line.find(" 0 failed, 0 errored") == std::string::npos) {
      std::fprintf(stderr, "%s:%s\n", what.c_str(), line.c_str());
      row.what += " (!)";
    }
  }
  std::vector<double> times;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream cols(line);
    double start = 0, status = 0, us = 0;
    if (cols >> start >> status >> us) times.push_back(us);
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) {
    return times.empty() ? 0.0 : times[static_cast<std::size_t>(q * double(times.size() - 1))];
  };
  row.p50_us = at(0.50);
  row.p99_us = at(0.99);
  if (row.rps == 0)
    std::fprintf(stderr, "%s: no result from h2load:\n%s\n", what.c_str(), out.c_str());
  return row;
}

// ---- nginx ----

struct Nginx {
  pid_t pid = -1;
  std::uint16_t plain_port = 0;
  std::uint16_t tls_port = 0;
  std::uint16_t h2_port = 0;  // HTTP/2 with prior knowledge, in the clear
};

// One worker on `cpus`, serving `body` as /api/devices on three loopback ports, plain, TLS and
// HTTP/2 in the clear, with
// everything it writes kept in `dir`.
Nginx start_nginx(const fs::path& dir, const std::string& body,
                  const std::optional<cpu_set_t>& cpus) {
  fs::create_directories(dir / "www/api");
  testkit::write_file(dir / "www/api/devices", body);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  run_child({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1"},
            std::nullopt);
  Nginx n{-1, testkit::free_port(), testkit::free_port(), testkit::free_port()};
  const std::string d = dir.string();
  // Keep-alive without a request limit, as the REST server keeps its connections.
  testkit::write_file(dir / "nginx.conf",
                      "daemon off;\nmaster_process on;\nworker_processes 1;\n"
                      "pid " +
                          d + "/nginx.pid;\nerror_log " + d + "/error.log;\n" +
                          (::geteuid() == 0 ? "user root;\n" : "") +
                          "events { worker_connections 1024; }\n"
                          "http {\n"
                          "  access_log off;\n"
                          "  client_body_temp_path " +
                          d +
                          "/body;\n"
                          "  proxy_temp_path " +
                          d +
                          "/proxy;\n"
                          "  fastcgi_temp_path " +
                          d +
                          "/fastcgi;\n"
                          "  uwsgi_temp_path " +
                          d +
                          "/uwsgi;\n"
                          "  scgi_temp_path " +
                          d +
                          "/scgi;\n"
                          "  default_type application/json;\n"
                          "  sendfile on;\n"
                          "  keepalive_requests 1000000000;\n"
                          "  keepalive_timeout 65;\n"
                          "  ssl_protocols TLSv1.2 TLSv1.3;\n"
                          "  server {\n"
                          "    listen 127.0.0.1:" +
                          std::to_string(n.plain_port) +
                          ";\n"
                          "    listen 127.0.0.1:" +
                          std::to_string(n.tls_port) +
                          " ssl;\n"
                          "    ssl_certificate " +
                          cert +
                          ";\n"
                          "    ssl_certificate_key " +
                          key +
                          ";\n"
                          "    root " +
                          d +
                          "/www;\n"
                          "  }\n"
                          // Its HTTP/2 writes a reply sent from a file in two pieces, the second
                          // held back for the client's delayed acknowledgement (40 ms a request).
                          "  server {\n"
                          "    listen 127.0.0.1:" +
                          std::to_string(n.h2_port) +
                          " http2;\n"
                          "    sendfile off;\n"
                          "    root " +
                          d +
                          "/www;\n"
                          "  }\n"
                          "}\n");
  n.pid = start_child({"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, cpus);
  if (!wait_accepting(n.plain_port) || !wait_accepting(n.tls_port) || !wait_accepting(n.h2_port)) {
    std::fprintf(stderr, "nginx did not start; its log:\n%s\n",
                 testkit::read_all(dir / "error.log").c_str());
  }
  return n;
}

// ---- the scripted device: takes publishes, floods its topic on demand ----

rt::awaitable<void> drain(hct::ScriptedDevice& device) {
  for (;;) {
    // (Not as a loop condition: GCC 12 miscompiles a co_await there.)
    const auto frame = co_await device.next();
    if (!frame) co_return;
  }
}

// Publishes bursts of `burst` messages, one burst a millisecond, until raced away.
rt::awaitable<void> flood(hct::ScriptedDevice& device, std::uint32_t burst) {
  for (std::uint32_t i = 0;; ++i) {
    co_await device.send_msg(COUNT_KEY, velloc_rpc::header::VarKeyKind::Key8, SeqNum::seq4(i), i);
    if (i % burst == 0) co_await rt::sleep(1ms);
  }
}

struct Followed {
  double per_listener = 0;  // the slowest listener's items per second
  bool all = true;          // no stream ended within the window
};

// `listeners` websocket streams of the flooded topic, each read by a thread of its own on `cpus`.
Followed follow(std::uint16_t port, const std::string& target, int listeners,
                std::chrono::milliseconds measure, const std::optional<cpu_set_t>& cpus) {
  using tarnwick::api::rest::testing::WsClient;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < listeners; ++i) {
    clients.push_back(std::make_unique<WsClient>(port, target));
    if (!clients.back()->is_open()) {
      std::fprintf(stderr, "listen refused: %s\n", clients.back()->failure().c_str());
      return {0, false};
    }
  }
  const auto start = Clock::now() + measure / 4;
  const auto end = start + measure;
  std::vector<std::size_t> counts(clients.size());
  std::atomic<bool> all{true};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] {
      pin_thread(cpus);
      WsClient& c = *clients[i];
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left <= 0ms) break;
        if (!c.read(left)) {
          if (!c.is_open()) all = false;
          break;
        }
        if (Clock::now() >= start) ++counts[i];
      }
      c.drop();
    });
  }
  for (std::thread& t : threads) t.join();
  const std::size_t slowest = *std::min_element(counts.begin(), counts.end());
  return {slowest / std::chrono::duration<double>(measure).count(), all};
}

struct Options {
  std::chrono::seconds seconds{3};
  std::string only;
  std::optional<cpu_set_t> server_cpus;
  std::optional<cpu_set_t> client_cpus;
  std::string server_text = "unpinned";
  std::string client_text = "unpinned";
};

constexpr const char* USAGE =
    "usage: rest_bench [--seconds N] [--only TEXT] [--server-cpus LIST] [--client-cpus LIST]\n"
    "  --seconds N          measured seconds per row (default 3)\n"
    "  --only TEXT          run only the rows whose name contains TEXT\n"
    "  --server-cpus LIST   cores of the service and nginx, as taskset takes them (e.g. 2-4)\n"
    "  --client-cpus LIST   cores of wrk, h2load and the websocket listeners\n";

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) testkit::bad_usage(USAGE, std::string(flag) + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--seconds") {
      o.seconds = std::chrono::seconds(testkit::positive_option(USAGE, flag, value));
    } else if (flag == "--only") {
      o.only = value;
    } else if (flag == "--server-cpus" && parse_cpus(value)) {
      o.server_cpus = parse_cpus(value);
      o.server_text = value;
    } else if (flag == "--client-cpus" && parse_cpus(value)) {
      o.client_cpus = parse_cpus(value);
      o.client_text = value;
    } else {
      testkit::bad_usage(USAGE, "bad option " + std::string(flag) + " " + value);
    }
  }
  return o;
}

// The whole run, in the process that the registry's threads live in.
int run(const Options& options, const fs::path& dir) {
  const auto wanted = [&](const std::string& name) {
    return name.find(options.only) != std::string::npos;
  };

  auto devices = tarnwick::state::Devices::open(dir / "db", {}, {});
  // As the headless service: every event stored in the registry.
  trace::install(trace::Subscriber().with(std::make_unique<tarnwick::tracing::DbLayer>(devices)));

  auto bench_link = hct::make_link();
  rt::block_on([&]() -> rt::awaitable<void> {
    for (int i = 0; i < SIMULATORS; ++i) {
      const std::uint64_t serial = FIRST_SIMULATOR + static_cast<std::uint64_t>(i);
      auto simulator = tarnwick::connections::sim::new_device(serial);
      auto report = co_await simulator.get_schema_report();
      const tarnwick::DeviceInfo info{tarnwick::connections::usb_serial_text(serial), "Simulator",
                                      "Product"};
      auto id = co_await devices->register_observed(info);
      co_await devices->mark_connecting(*id);
      co_await devices->mark_managed(serial, info, *id,
                                     tarnwick::state::default_device_name(serial),
                                     std::move(*report), simulator);
    }
    velloc_rpc::host_client::SchemaReport bench;
    const auto u32 = OwnedNamedType::from(velloc_schema::schema::named_type_of<std::uint32_t>());
    bench.topics_in.push_back({std::string(IN_PATH), IN_KEY, u32});
    bench.topics_out.push_back({std::string(COUNT_PATH), COUNT_KEY, u32});
    const tarnwick::DeviceInfo info{tarnwick::connections::usb_serial_text(BENCH_DEVICE), "Bench",
                                    "Flood"};
    auto id = co_await devices->register_observed(info);
    co_await devices->mark_connecting(*id);
    co_await devices->mark_managed(BENCH_DEVICE, info, *id,
                                   tarnwick::state::default_device_name(BENCH_DEVICE), bench,
                                   bench_link.client);
  }());
  rt::spawn(drain(bench_link.device));

  // Two servers, plain and TLS, on ports chosen here: the plain one checks the Host header
  // against its own port.
  const std::uint16_t plain_port = testkit::free_port();
  const std::uint16_t tls_port = testkit::free_port();
  for (auto [security, port] :
       {std::pair{tarnwick::config::file::Security::Insecure, plain_port},
        std::pair{tarnwick::config::file::Security::TlsSelfSigned, tls_port}}) {
    tarnwick::config::file::HttpSocket settings;
    settings.security = security;
    settings.listener.form = tarnwick::config::file::Listener::LocalOnly{port};
    rt::spawn(tarnwick::api::rest::serve(devices, settings, false));
  }
  if (!wait_accepting(plain_port) || !wait_accepting(tls_port)) {
    std::fprintf(stderr, "the REST servers did not start\n");
    std::_Exit(1);
  }

  const std::string plain = "http://127.0.0.1:" + std::to_string(plain_port);
  const std::string tls = "https://127.0.0.1:" + std::to_string(tls_port);
  const std::string list = run_child({"curl", "-s", plain + "/api/devices"}, std::nullopt);
  const Nginx nginx = start_nginx(dir / "nginx", list, options.server_cpus);
  const std::string nginx_plain = "http://127.0.0.1:" + std::to_string(nginx.plain_port);
  const std::string nginx_tls = "https://127.0.0.1:" + std::to_string(nginx.tls_port);
  const std::string nginx_h2 = "http://127.0.0.1:" + std::to_string(nginx.h2_port);

  const std::string sim = tarnwick_api_icd::rest::hex64_text(FIRST_SIMULATOR);
  const std::string bench = tarnwick_api_icd::rest::hex64_text(BENCH_DEVICE);
  using Ping = velloc_rpc::standard_icd::PingEndpoint;
  const fs::path proxy_lua =
      post_script(dir, "proxy",
                  "{\"path\":\"" + std::string(Ping::PATH) + "\",\"req_key\":\"" +
                      Key::from(Ping::REQ_KEY).text + "\",\"resp_key\":\"" +
                      Key::from(Ping::RESP_KEY).text + "\",\"seq_no\":%d,\"body\":%d}");
  const fs::path publish_lua =
      post_script(dir, "publish",
                  "{\"path\":\"" + std::string(IN_PATH) + "\",\"topic_key\":\"" +
                      Key::from(IN_KEY).text + "\",\"seq_no\":%d,\"body\":%d}");

  const int client_cores = options.client_cpus ? CPU_COUNT(&*options.client_cpus) : 3;
  std::vector<Row> rows;
  const auto load = [&](const std::string& name, const std::string& url, int c,
                        std::optional<fs::path> script = std::nullopt,
                        const std::string& peer = "") {
    if (!wanted(name)) return;
    Load l{url, c, std::min(c, client_cores), options.seconds, std::move(script)};
    const double cpu = cpu_now_us();
    rows.push_back(run_wrk(name, l, options.client_cpus));
    rows.back().peer = peer;
    const double requests = rows.back().rps * double(options.seconds.count());
    if (!name.starts_with("nginx") && requests > 0) {
      rows.back().cpu_us = (cpu_now_us() - cpu) / requests;
    }
  };
  const auto load_h2 = [&](const std::string& name, const std::string& url, int c,
                           const std::string& peer = "") {
    if (!wanted(name)) return;
    Load l{url, c, std::min(c, client_cores), options.seconds, std::nullopt};
    const fs::path log = dir / "h2load.log";
    fs::remove(log);
    const double cpu = cpu_now_us();
    rows.push_back(run_h2load(name, l, log, options.client_cpus));
    rows.back().peer = peer;
    const double requests = rows.back().rps * double(options.seconds.count() + H2LOAD_WARM_UP_S);
    if (!name.starts_with("nginx") && requests > 0) {
      rows.back().cpu_us = (cpu_now_us() - cpu) / requests;
    }
  };
  const std::string small = "/api/devices/" + bench + "/schemas";
  for (int c : {1, 16, 64}) {
    const std::string n = " c=" + std::to_string(c);
    load("nginx" + n, nginx_plain + "/api/devices", c);
    load("GET /api/devices" + n, plain + "/api/devices", c, std::nullopt, "nginx" + n);
    load("nginx TLS" + n, nginx_tls + "/api/devices", c);
    load("GET /api/devices TLS" + n, tls + "/api/devices", c, std::nullopt, "nginx TLS" + n);
    load_h2("nginx h2" + n, nginx_h2 + "/api/devices", c);
    load_h2("GET /api/devices h2" + n, plain + "/api/devices", c, "nginx h2" + n);
  }
  for (int c : {1, 16, 64}) {
    const std::string n = " c=" + std::to_string(c);
    load("GET small" + n, plain + small, c);
    load_h2("GET small h2" + n, plain + small, c, "GET small" + n);
  }
  ::kill(nginx.pid, SIGTERM);
  ::waitpid(nginx.pid, nullptr, 0);
  for (int c : {1, 16, 64}) {
    load("proxy ping" + std::string(" c=") + std::to_string(c),
         plain + "/api/devices/" + sim + "/proxy", c, proxy_lua);
  }
  for (int c : {1, 16, 64}) {
    load("publish" + std::string(" c=") + std::to_string(c),
         plain + "/api/devices/" + bench + "/publish", c, publish_lua);
  }

  // The device floods only while its streams are measured, in steps of rising rates; a row is
  // the highest rate every listener followed for the whole window without its stream ending.
  const std::string target = "/api/devices/" + bench + "/listen?path=" + std::string(COUNT_PATH) +
                             "&key=" + Key::from(COUNT_KEY).text;
  for (int listeners : {1, 16}) {
    const std::string name =
        "listen " + std::to_string(listeners) + (listeners == 1 ? " listener" : " listeners");
    if (!wanted(name)) continue;
    Followed best{0, false};
    for (std::uint32_t burst : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u}) {
      rt::WaitQueue quiet;
      auto flooding = rt::spawn(rt::race(quiet.wait(), flood(bench_link.device, burst)));
      const Followed f =
          follow(plain_port, target, listeners, options.seconds, options.client_cpus);
      quiet.close();
      rt::block_on(flooding.join());
      std::fprintf(stderr, "%s at %u000/s offered: %.0f/s each, %s\n", name.c_str(), burst,
                   f.per_listener, f.all ? "all followed" : "a stream ended");
      if (!f.all) break;
      best = f;
    }
    Row row;
    row.what = name;
    row.rps = best.per_listener * listeners;
    row.latency = false;
    rows.push_back(row);
  }

  std::map<std::string, double> by_name;
  for (const Row& r : rows) by_name[r.what] = r.rps;
  std::printf(
      "Server and nginx (one worker) on cores %s, wrk and listeners on cores %s, %llds a row\n\n",
      options.server_text.c_str(), options.client_text.c_str(),
      static_cast<long long>(options.seconds.count()));
  // The peer is nginx on the same protocol, or HTTP/1.1 for the HTTP/2 rows of the small reply.
  std::printf("| row | requests/s | p50 us | p99 us | vs peer | server CPU us/request |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (const Row& r : rows) {
    std::string ratio = "";
    if (!r.peer.empty() && by_name.contains(r.peer) && by_name[r.peer] > 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f", r.rps / by_name[r.peer]);
      ratio = buf;
    }
    char cpu[32] = "";
    if (r.cpu_us > 0) std::snprintf(cpu, sizeof cpu, "%.1f", r.cpu_us);
    if (r.latency) {
      std::printf("| %s | %.0f | %.1f | %.1f | %s | %s |\n", r.what.c_str(), r.rps, r.p50_us,
                  r.p99_us, ratio.c_str(), cpu);
    } else {
      std::printf("| %s (items/s, all listeners) | %.0f | | | | |\n", r.what.c_str(), r.rps);
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  // Before the runtime starts: its workers, one per core it may use, inherit the cores.
  if (options.server_cpus) ::sched_setaffinity(0, sizeof(cpu_set_t), &*options.server_cpus);
  ::signal(SIGPIPE, SIG_IGN);

  char pattern[] = "/tmp/rest_bench.XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  // nginx's worker reads its files after it has dropped its privileges.
  ::chmod(dir.c_str(), 0755);
  // The registry's threads run until the process ends: the run is a child's, and the folder goes
  // once the child has ended.
  return testkit::run_forked_then_remove(dir, [&] { return run(options, dir); });
}
