// Hostile clients against the real service binary: how much a few cheap, misbehaving connections
// cost the service and the well-behaved clients beside them.
//
//   hostile_bench --tarnwick PATH [--quick] [--only NAME] [--seconds N] [--service-cpus LIST]
//                 [--rss-cap-mib N]
//
// The service runs headless with nine Simulators and an interface tester (whose map endpoint gets
// the calls a device drops) in a temporary HOME, both APIs on free loopback ports (insecure;
// tls-self-signed for the TLS attack, the clients trusting the data directory's ca-cert.pem). Every
// attack meets a service started afresh and warmed up, whose resident memory is the row's idle
// figure; the other memory figures are above it. The attack runs for the window (30 s; --quick: 8 s
// and about a quarter of the connections) while a probe starts, every 50 ms, a socket API ping on a
// new connection and a GET /api/devices on another, each allowed 5 s (a failure counts as 5 s in
// the percentiles). The service's memory and descriptors are read every 100 ms until the end of the
// row: the peaks take in the cool-down too, where queued work may go on. An attack that takes the
// memory past the cap (8 GiB) is ended there, and a service that then goes on to half as much again
// is killed. Two seconds after the attack's connections are closed (and the probe's last requests
// are done), the service's CPU is read over 5 s, and its memory then. Prints one Markdown table.
//
// --only takes an attack's number (6 runs both of its rows) or a part of its label.
//
// The large replies of the HTTP/2 attacks are one Simulator's temperature history: 65,536 rows,
// as many as one history request reads, about 5.2 MiB of JSON each (the header line gives the
// size measured). A Simulator publishes twice a second, nine hours for that history, so it is not
// waited for: the service is run once to create its Simulators and stopped, and the readings are
// stored in its database through the service's own registry, as its topic recorder stores what a
// device publishes (about 45 s); every later start brings the same Simulators back.
//
// Run it with the service and the benchmark on separate cores, e.g.
//   taskset -c 4-7 build/bench/hostile/hostile_bench --tarnwick build/tarnwick
//       --service-cpus 0-3

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "attacks.h"
#include "probe.h"
#include "setup.h"
#include "testkit/files.h"

namespace {

using namespace hostile;
using namespace std::chrono_literals;

constexpr int SIMULATORS = 9;
constexpr int INTERFACE_TESTERS = 1;
constexpr int HISTORY_ROWS = 65'536;
constexpr double MIB = 1024.0 * 1024.0;

struct Options {
  std::string binary;
  bool quick = false;
  std::string only;
  std::chrono::seconds seconds{0};
  std::string service_cpus;
  std::uint64_t cap_bytes = std::uint64_t{8192} << 20;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: hostile_bench --tarnwick PATH [--quick] [--only NAME] [--seconds N] "
               "[--service-cpus LIST] [--rss-cap-mib N]\n");
  std::_Exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--quick") {
      o.quick = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const std::string value = argv[++i];
    if (flag == "--tarnwick") {
      o.binary = value;
    } else if (flag == "--only") {
      o.only = value;
    } else if (flag == "--seconds") {
      o.seconds = std::chrono::seconds(std::max(1, std::atoi(value.c_str())));
    } else if (flag == "--service-cpus") {
      o.service_cpus = value;
    } else if (flag == "--rss-cap-mib") {
      o.cap_bytes = std::strtoull(value.c_str(), nullptr, 10) << 20;
    } else {
      usage();
    }
  }
  if (o.binary.empty()) usage();
  if (o.seconds.count() == 0) o.seconds = o.quick ? 8s : 30s;
  return o;
}

// Thousands of sockets: as many descriptors as this process may have.
void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// An attack's name is its number and a label: --only takes the number, or a part of the label.
bool wanted(const std::string& name, const std::string& only) {
  const std::size_t space = name.find(' ');
  if (only.find_first_not_of("0123456789") == std::string::npos) {
    return only.empty() || name.substr(0, space) == only;
  }
  return name.find(only, space) != std::string::npos;
}

// The resident memory once the service has served a few clients and settled.
std::uint64_t idle_rss(Service& s) {
  for (int i = 0; i < 20; ++i) {
    const auto deadline = Clock::now() + PROBE_LIMIT;
    ping_once(s.sdk_port(), s.client_tls(), deadline);
    http_exchange(s.http_port(), s.client_tls(), http_get(s.http_port(), "/api/devices"), deadline);
  }
  std::this_thread::sleep_for(3s);
  return s.rss();
}

// The time of day, for the progress lines.
std::string now() { return fmt::format("{:%H:%M:%S}", fmt::localtime(std::time(nullptr))); }

struct Row {
  std::string name;
  double idle_mib = 0;
  Latencies pings, lists;
  double peak_mib = 0, after_mib = 0, cpu_pct = 0;
  int peak_fds = 0;
  int after_fds = 0;
  bool died = false;
  std::string note;
};

Row run_attack(const Attack& attack, Service& s, const Target& target, const Options& o) {
  Row row;
  row.name = attack.name;
  row.idle_mib = static_cast<double>(idle_rss(s)) / MIB;
  std::fprintf(stderr, "%s: %s ...\n", now().c_str(), attack.name.c_str());
  std::atomic<bool> abort{false};
  const Window window{Clock::now() + o.seconds, abort};
  Sampler sampler(s, o.cap_bytes, abort);
  Probe probe(s);
  row.note = attack.run(s, target, window);
  const auto ended = Clock::now();
  probe.stop();
  row.pings = probe.pings();
  row.lists = probe.lists();
  std::this_thread::sleep_until(ended + 2s);
  const double cpu = s.cpu_seconds();
  std::this_thread::sleep_for(5s);
  sampler.stop();
  row.died = !s.alive();
  if (!row.died) {
    row.cpu_pct = (s.cpu_seconds() - cpu) / 5 * 100;
    row.after_mib = static_cast<double>(s.rss()) / MIB - row.idle_mib;
    row.after_fds = s.descriptors();
  }
  row.peak_mib = static_cast<double>(sampler.peak_rss()) / MIB - row.idle_mib;
  row.peak_fds = sampler.peak_descriptors();
  if (sampler.capped_at_s() >= 0) {
    row.note += fmt::format("; ended at the {} MiB cap after {:.1f} s", o.cap_bytes >> 20,
                            sampler.capped_at_s());
  }
  if (sampler.killed_at() > 0) {
    row.note += fmt::format("; killed by the benchmark at {:.0f} MiB",
                            static_cast<double>(sampler.killed_at()) / MIB);
  }
  return row;
}

void print_table(const std::vector<Row>& rows) {
  std::printf(
      "| attack | idle MiB | ping p50 ms | ping p99 ms | ping fail | list p50 ms | list p99 ms "
      "| list fail | RSS peak +MiB | RSS after +MiB | CPU after %% | fds peak | fds after | note "
      "|\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
  for (const Row& r : rows) {
    const auto after = [&](auto value, const char* format) {
      return r.died ? std::string("died") : fmt::format(fmt::runtime(format), value);
    };
    std::printf(
        "| %s | %.1f | %.1f | %.1f | %d/%zu | %.1f | %.1f | %d/%zu | %.1f | %s | %s | %d "
        "| %s | %s |\n",
        r.name.c_str(), r.idle_mib, r.pings.percentile(0.5), r.pings.percentile(0.99),
        r.pings.failures, r.pings.ms.size(), r.lists.percentile(0.5), r.lists.percentile(0.99),
        r.lists.failures, r.lists.ms.size(), r.peak_mib, after(r.after_mib, "{:.1f}").c_str(),
        after(r.cpu_pct, "{:.1f}").c_str(), r.peak_fds, after(r.after_fds, "{}").c_str(),
        r.note.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  testkit::TempDir home("hostile_bench");
  Service service(o.binary, home.path(), {SIMULATORS, o.service_cpus, INTERFACE_TESTERS});

  // A first run creates the Simulators; their history is stored while the service is stopped.
  if (!service.start(false)) return 1;
  const std::optional<Target> target = find_target(service);
  if (!target) {
    std::fprintf(stderr, "no Simulator with the expected schema\n");
    return 1;
  }
  service.stop();
  std::fprintf(stderr, "%s: storing %d temperature readings of %s ...\n", now().c_str(),
               HISTORY_ROWS, target->serial_text.c_str());
  fill_history(service.data_dir() / "db", *target, HISTORY_ROWS);
  if (!service.start(false)) return 1;
  const HttpReply history =
      http_exchange(service.http_port(), nullptr,
                    http_get(service.http_port(), target->history_target()), Clock::now() + 30s);

  // Every attack meets a service started afresh: what an attack leaves behind (work still
  // queued, memory) would otherwise be charged to the next one.
  std::vector<Row> rows;
  for (const Attack& attack : attacks(o.quick)) {
    if (!wanted(attack.name, o.only)) continue;
    service.stop();
    if (!service.start(attack.tls)) return 1;
    rows.push_back(run_attack(attack, service, *target, o));
  }
  service.stop();

  std::printf(
      "hostile_bench: %s, %lld s an attack%s, service on cores %s; history reply %.2f "
      "MiB (HTTP %u); RSS cap %llu MiB\n\n",
      o.binary.c_str(), static_cast<long long>(o.seconds.count()), o.quick ? ", quick scale" : "",
      o.service_cpus.empty() ? "unpinned" : o.service_cpus.c_str(), history.body.size() / MIB,
      history.status, static_cast<unsigned long long>(o.cap_bytes >> 20));
  print_table(rows);
  std::fflush(stdout);
  return 0;
}
