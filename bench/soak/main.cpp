// The service under a steady, mixed load for a long time: whether what it holds stays flat.
//
//   soak_bench --tarnwick PATH [--minutes N] [--sample-seconds N] [--calls-per-second N]
//              [--service-cpus LIST]
//
// The service runs headless with 24 Simulators and 4 interface testers in a temporary HOME, both
// APIs insecure on free loopback ports, every history table limited to 1 to 8 MiB. Its clients,
// all for the whole run:
// - device calls, 300 a second in all (--calls-per-second), half through the socket API and half
//   through the REST API (HTTP/1.1), on three kept connections each, one call at a time on each:
//   the Simulators' status LED set and read, the testers' invert;
// - followers of every Simulator's temperature: four socket API connections with a stream of each
//   Simulator, and a websocket listener of every third Simulator, all read at once; two socket
//   API connections and two listeners that read a third of what comes (a small receive buffer,
//   a little each second), so that the service ends their streams; a follower the service ends
//   comes back a second later;
// - every 3 s a client that connects, asks for streams and a call, a websocket or a REST call, and
//   vanishes: reset at once, or silent (never reads again) and closed two minutes later.
// Every sample (a minute; --sample-seconds) prints one row: the service's resident memory (all,
// and its anonymous part), threads, open descriptors, the data directory's size on disk, and
// what the clients did since the last row. The run lasts --minutes (3; an hour is 60), then the
// totals. The service's process id is printed on standard error at the start, for a profiler or
// debugger to attach to.
//
// Run it with the service and the clients on separate cores, e.g.
//   taskset -c 4-7 build/bench/soak/soak_bench --tarnwick build/tarnwick --service-cpus 0-3
//       --minutes 60

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "crew.h"
#include "testkit/bench_options.h"
#include "testkit/files.h"

namespace {

using namespace std::chrono_literals;
using live::Clock;

constexpr int SIMULATORS = 24;
constexpr int TESTERS = 4;
constexpr double MIB = 1024.0 * 1024.0;
constexpr const char* STORAGE =
    "[storage]\ntracing = { fifo-megabytes = 8 }\nendpoints = { fifo-megabytes = 4 }\n"
    "topics-in = { fifo-megabytes = 2 }\ntopics-out = { fifo-megabytes = 8 }\n"
    "logs = { fifo-megabytes = 4 }\ndevices = { fifo-megabytes = 1 }\n";

struct Options {
  std::string binary;
  int minutes = 3;
  std::chrono::seconds sample{60};
  int calls_per_second = 300;
  std::string service_cpus;
};

constexpr const char* USAGE =
    "usage: soak_bench --tarnwick PATH [--minutes N] [--sample-seconds N] [--calls-per-second N] "
    "[--service-cpus LIST]\n";

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) testkit::bad_usage(USAGE, std::string(flag) + " needs a value");
    const std::string value = argv[++i];
    const auto number = [&] {
      return static_cast<int>(testkit::positive_option(USAGE, flag, value));
    };
    if (flag == "--tarnwick") {
      o.binary = value;
    } else if (flag == "--minutes") {
      o.minutes = number();
    } else if (flag == "--sample-seconds") {
      o.sample = std::chrono::seconds(number());
    } else if (flag == "--calls-per-second") {
      o.calls_per_second = number();
    } else if (flag == "--service-cpus") {
      o.service_cpus = value;
    } else {
      testkit::bad_usage(USAGE, "bad option " + std::string(flag));
    }
  }
  if (o.binary.empty()) testkit::bad_usage(USAGE, "--tarnwick is needed");
  return o;
}

// Bytes the files below `dir` take on disk (preallocated journals count as far as written).
std::uint64_t disk_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

// The clients' counts at one moment.
struct Counts {
  std::uint64_t calls_ok, calls_failed, items, follows, ended, vanished;
  explicit Counts(const soak::Tally& t)
      : calls_ok(t.calls_ok),
        calls_failed(t.calls_failed),
        items(t.items),
        follows(t.follows),
        ended(t.ended),
        vanished(t.vanished) {}
};

void print_row(double minute, const live::Service& s, const Counts& now, const Counts& before) {
  std::printf(
      "| %.4g | %.1f | %.1f | %llu | %d | %.1f | %llu | %llu | %llu | %llu | %llu | %llu |\n",
      minute, static_cast<double>(s.rss()) / MIB,
      static_cast<double>(s.status_field("RssAnon")) / 1024,
      static_cast<unsigned long long>(s.status_field("Threads")), s.descriptors(),
      static_cast<double>(disk_bytes(s.data_dir())) / MIB,
      static_cast<unsigned long long>(now.calls_ok - before.calls_ok),
      static_cast<unsigned long long>(now.calls_failed - before.calls_failed),
      static_cast<unsigned long long>(now.items - before.items),
      static_cast<unsigned long long>(now.follows - before.follows),
      static_cast<unsigned long long>(now.ended - before.ended),
      static_cast<unsigned long long>(now.vanished - before.vanished));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  testkit::TempDir home("soak_bench");
  live::Service service(o.binary, home.path(), {SIMULATORS, o.service_cpus, TESTERS, STORAGE});
  if (!service.start(false)) return 1;
  const soak::Fleet fleet = soak::find_fleet(service);
  if (fleet.temperatures.size() != SIMULATORS || fleet.calls.empty()) {
    std::fprintf(stderr, "found %zu Simulators, %zu device calls\n", fleet.temperatures.size(),
                 fleet.calls.size());
    return 1;
  }
  std::fprintf(stderr, "service pid %d, data directory %s\n", static_cast<int>(service.pid()),
               service.data_dir().c_str());
  std::printf(
      "soak_bench: %s, %d Simulators and %d interface testers, %d device calls a second, service "
      "on cores %s, %d minutes\n\n",
      o.binary.c_str(), SIMULATORS, TESTERS, o.calls_per_second,
      o.service_cpus.empty() ? "unpinned" : o.service_cpus.c_str(), o.minutes);
  std::printf(
      "| minute | RSS MiB | anon MiB | threads | fds | data dir MiB | calls ok | calls failed | "
      "items followed | follows opened | ended by service | vanished |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");

  soak::Tally tally;
  soak::Crew crew;
  soak::start_callers(crew, service, fleet, o.calls_per_second, tally);
  soak::start_followers(crew, service, fleet, tally);
  soak::start_vanishing(crew, service, fleet, tally);

  const auto started = Clock::now();
  const auto end = started + std::chrono::minutes(o.minutes);
  const std::atomic<bool> never{false};
  const soak::Tally none;
  Counts before(none);
  print_row(0, service, before, before);
  for (auto next = started + o.sample; next <= end && service.alive(); next += o.sample) {
    soak::sleep_until(next, never);
    const Counts now(tally);
    print_row(std::chrono::duration<double, std::ratio<60>>(next - started).count(), service, now,
              before);
    before = now;
  }
  const bool died = !service.alive();
  crew.stop();
  service.stop();
  std::printf(
      "\ntotals: %llu calls ok, %llu failed; %llu items followed; %llu follows opened, "
      "%llu ended by the service; %llu clients vanished%s\n",
      static_cast<unsigned long long>(tally.calls_ok.load()),
      static_cast<unsigned long long>(tally.calls_failed.load()),
      static_cast<unsigned long long>(tally.items.load()),
      static_cast<unsigned long long>(tally.follows.load()),
      static_cast<unsigned long long>(tally.ended.load()),
      static_cast<unsigned long long>(tally.vanished.load()), died ? "; the service died" : "");
  return died ? 1 : 0;
}
